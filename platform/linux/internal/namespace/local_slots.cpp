// This process's slots (local mutex held): its opens of entries and where
// their state lives here.
#include <sys/mman.h>

#include "internal/namespace/registry.h"

namespace platform::ns {

void publishSlot(std::uint32_t handle, Kind kind, void* state, bool shared) {
  LocalSlot& slot = local.slots[handleIndex(handle)];
  slot.shared = shared;
  slot.opens = 1;
  slot.state.store(state, std::memory_order_relaxed);
  slot.kind.store(static_cast<std::uint32_t>(kind), std::memory_order_relaxed);
  slot.handle.store(handle, std::memory_order_release);
}

LocalSlot* openSlot(std::uint32_t handle) {
  if (handle == 0) return nullptr;
  LocalSlot& slot = local.slots[handleIndex(handle)];
  return slot.handle.load(std::memory_order_relaxed) == handle && slot.opens > 0 ? &slot : nullptr;
}

void clearSlot(LocalSlot& slot) {
  slot.handle.store(0, std::memory_order_release);
  if (slot.extent != nullptr) munmap(slot.extent, slot.extentBytes);
  slot.extent = nullptr;
  slot.extentBytes = 0;
  slot.segmentBytes = 0;
  slot.opens = 0;
  slot.state.store(nullptr, std::memory_order_relaxed);
}

// Adds this process as an opener of a live entry (registry lock held) or
// counts one more open when it already has it.
APIRET openEntry(Registry& registry, std::uint32_t index, Kind kind, void* state,
                 std::uint32_t* handle) {
  EntryHeader& entry = registry.entries[index];
  const std::uint32_t live = entry.handle.load(std::memory_order_relaxed);
  if (LocalSlot* slot = openSlot(live)) {
    ++slot->opens;
    *handle = live;
    return NO_ERROR;
  }
  if (!addOpener(registry, index)) return ERROR_TOO_MANY_HANDLES;
  publishSlot(live, kind, state, true);
  *handle = live;
  return NO_ERROR;
}

// Drops one open (local mutex held); the last open in the namespace frees
// the entry.
APIRET closeEntry(Registry& registry, LocalSlot& slot, std::uint32_t handle, bool* last,
                  FinalizeFn finalize) {
  if (last != nullptr) *last = false;
  if (--slot.opens > 0) return NO_ERROR;
  const std::uint32_t index = handleIndex(handle);
  void* state = slot.state.load(std::memory_order_relaxed);
  clearSlot(slot);
  RegistryLock lock(registry);
  if (registry.entries[index].handle.load(std::memory_order_relaxed) != handle) return NO_ERROR;
  removeOpener(registry, index);
  if (openerCount(registry, index) > 0) return NO_ERROR;
  if (finalize != nullptr) finalize(state);
  freeEntry(registry, index);
  if (last != nullptr) *last = true;
  return NO_ERROR;
}

}  // namespace platform::ns
