// Handles: creating, opening, resolving and closing entries, and the
// extents of shared ones.
#include <sys/mman.h>
#include <unistd.h>

#include "internal/namespace/registry.h"

namespace platform::ns {

// Turns names and handles into state addresses through two tables: the registry shared by the
// processes of a namespace, and this process's own slots. Creating and opening attach the registry
// on demand, change it under its lock and publish a local slot; resolving reads just that slot and
// takes no lock. Calls that change slots hold the local mutex, taken before the registry lock.
// Closing counts a slot's opens down, and the last opener in the namespace frees the entry.
// Extents are mapped on first request and stay mapped until the slot is cleared.
APIRET create(const CreateRequest& request, std::uint32_t* handle, void** state) noexcept {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  APIRET attachRc = NO_ERROR;
  Registry* registry = attached(&attachRc);
  if (registry == nullptr) return attachRc;
  std::lock_guard guard(local.mutex);
  void* where = request.local;
  const APIRET rc = createEntry(
      *registry, request,
      [&](EntryHeader&, std::uint32_t index) -> APIRET {
        if (!request.shared) return NO_ERROR;
        where = registry->payloads[index];
        // Runs under the registry lock while the entry is still kReserved, so no lookup finds it
        // half-built; an error here makes createEntry free the entry.
        return request.init != nullptr ? request.init(where, request.initArg) : NO_ERROR;
      },
      handle);
  if (rc != NO_ERROR) return rc;
  publishSlot(*handle, request.kind, where, request.shared);
  if (state != nullptr) *state = where;
  return NO_ERROR;
}

APIRET open(Kind kind, const char* name, APIRET notFound, std::uint32_t* handle, void** state,
            NameHolderGone gone) noexcept {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  const std::size_t length = nameLength(name);
  if (length == 0) return notFound;
  // nameLength stops counting at kMaxNameLength + 1, so that value stands for any longer name.
  if (length > kMaxNameLength) return ERROR_INVALID_NAME;
  APIRET attachRc = NO_ERROR;
  Registry* registry = attached(&attachRc);
  if (registry == nullptr) return attachRc;
  std::lock_guard guard(local.mutex);
  RegistryLock lock(*registry);
  std::uint32_t index = 0;
  EntryHeader* entry = findByName(*registry, name, length, &index);
  if (entry == nullptr || entry->kind == static_cast<std::uint32_t>(Kind::SharedMem)) {
    return notFound;
  }
  if (entry->kind != static_cast<std::uint32_t>(kind)) return ERROR_INVALID_HANDLE;
  // A name whose holder is gone is free again: the entry loses it but stays for its present
  // openers.
  if (holderGone(*registry, index, kind, gone)) {
    unname(*entry);
    return notFound;
  }
  void* payload = registry->payloads[index];
  const APIRET rc = openEntry(*registry, index, kind, payload, handle);
  if (rc == NO_ERROR && state != nullptr) *state = payload;
  return rc;
}

APIRET openHandle(Kind kind, std::uint32_t handle, void** state) noexcept {
  APIRET attachRc = NO_ERROR;
  Registry* registry = attached(&attachRc);
  if (registry == nullptr) return attachRc;
  if (handle == 0 || handleGeneration(handle) == 0) return ERROR_INVALID_HANDLE;
  std::lock_guard guard(local.mutex);
  RegistryLock lock(*registry);
  const std::uint32_t index = handleIndex(handle);
  const EntryHeader& entry = registry->entries[index];
  // The entry's handle is 0 unless it is live, and it includes the generation, so a handle kept
  // from the previous use of this index fails here.
  if (entry.handle.load(std::memory_order_relaxed) != handle || entry.shared == 0 ||
      entry.kind != static_cast<std::uint32_t>(kind)) {
    return ERROR_INVALID_HANDLE;
  }
  std::uint32_t opened = 0;
  void* payload = registry->payloads[index];
  const APIRET rc = openEntry(*registry, index, kind, payload, &opened);
  if (rc == NO_ERROR && state != nullptr) *state = payload;
  return rc;
}

void* resolveAny(std::uint32_t handle, Kind* kind) noexcept {
  if (handle == 0) return nullptr;
  const LocalSlot& slot = local.slots[handleIndex(handle)];
  // Pairs with the release store in publishSlot, which writes state and kind first; a match
  // therefore makes both readable without the mutex.
  if (slot.handle.load(std::memory_order_acquire) != handle) return nullptr;
  if (kind != nullptr) *kind = static_cast<Kind>(slot.kind.load(std::memory_order_relaxed));
  return slot.state.load(std::memory_order_relaxed);
}

void* resolve(Kind kind, std::uint32_t handle) noexcept {
  Kind found{};
  void* state = resolveAny(handle, &found);
  // After a failed lookup state is null, so the result is null even if the zero-valued found
  // happens to equal kind.
  return found == kind ? state : nullptr;
}

bool isShared(std::uint32_t handle) noexcept {
  if (handle == 0) return false;
  std::lock_guard guard(local.mutex);
  const LocalSlot* slot = openSlot(handle);
  return slot != nullptr && slot->shared;
}

APIRET close(Kind kind, std::uint32_t handle, bool* last, FinalizeFn finalize) noexcept {
  if (last != nullptr) *last = false;
  Registry* registry = local.registry.load(std::memory_order_acquire);
  if (registry == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard guard(local.mutex);
  LocalSlot* slot = openSlot(handle);
  // A slot with segmentBytes set has a segment's address as its state and is refused here,
  // whatever its kind.
  if (slot == nullptr || slot->segmentBytes != 0 ||
      slot->kind.load(std::memory_order_relaxed) != static_cast<std::uint32_t>(kind)) {
    return ERROR_INVALID_HANDLE;
  }
  return closeEntry(*registry, *slot, handle, last, finalize);
}

APIRET mapExtent(std::uint32_t handle, std::size_t* bytes, void** address) noexcept {
  if (bytes == nullptr || address == nullptr) return ERROR_INVALID_PARAMETER;
  Registry* registry = local.registry.load(std::memory_order_acquire);
  if (registry == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard guard(local.mutex);
  LocalSlot* slot = openSlot(handle);
  if (slot == nullptr || !slot->shared) return ERROR_INVALID_HANDLE;
  if (slot->extent == nullptr) {
    const std::uint32_t index = handleIndex(handle);
    RegistryLock lock(*registry);
    EntryHeader& entry = registry->entries[index];
    // Zero means no process has made the extent yet, so this call fixes its size: if the first
    // asks for 65536, a later one passing 4096 maps 65536 and gets that back in *bytes.
    const bool create = entry.extentBytes == 0;
    if (create) {
      if (*bytes == 0) return ERROR_INVALID_PARAMETER;
      entry.extentBytes = *bytes;  // before the object exists: repair unlinks it
    }
    if (entry.extentBytes > kMaxExtentBytes) return ERROR_INVALID_DATA;
    int fd = -1;
    const APIRET rc = openObject("ext", index, entry.generation, create, entry.extentBytes, &fd);
    if (rc != NO_ERROR) {
      // Withdraws the claim, so a later call tries to create again instead of opening an object
      // that does not exist.
      if (create) entry.extentBytes = 0;
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_NOT_ENOUGH_MEMORY : rc;
    }
    void* memory = mmap(nullptr, entry.extentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (memory == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    slot->extent = memory;
    slot->extentBytes = entry.extentBytes;
  }
  *bytes = slot->extentBytes;
  *address = slot->extent;
  return NO_ERROR;
}

std::uint32_t liveEntriesForTest() noexcept {
  Registry* registry = attached();
  if (registry == nullptr) return 0;
  RegistryLock lock(*registry);
  sweepAll(*registry);
  std::uint32_t count = 0;
  for (const EntryHeader& entry : registry->entries) count += entry.state == kLive ? 1u : 0u;
  return count;
}

}  // namespace platform::ns
