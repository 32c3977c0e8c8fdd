// Named shared memory: segments mapped at one address in every process,
// inside an arena reserved at the same base everywhere.
#include <sys/mman.h>
#include <unistd.h>

#include "internal/namespace/registry.h"

namespace platform::ns {

namespace {

// The PROT_NONE mapping claims the range without giving access to it, and MAP_FIXED_NOREPLACE
// makes the call fail when anything is already mapped there. The base is stored only on success,
// so a nonzero local.arenaBase means this process holds the range.
APIRET reserveArenaAt(std::uintptr_t base) {
  void* want = reinterpret_cast<void*>(base);
  void* got = mmap(want, kArenaBytes, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  if (got != want) {  // a kernel that took the address as a mere hint
    munmap(got, kArenaBytes);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  local.arenaBase = base;
  return NO_ERROR;
}

// First fit among the segments of the namespace (registry lock held).
bool findArenaRoom(const Registry& registry, std::uint64_t bytes, std::uint64_t* offset) {
  // Entries come in index order, not address order, so a move can run into a segment already
  // passed and forces another pass. With entry 0 at [0x3000, 0x5000), entry 1 at [0, 0x3000) and
  // 0x2000 bytes wanted, the candidate goes from 0 to 0x3000, then to 0x5000, where a pass without
  // a move ends the search.
  std::uint64_t candidate = 0;
  bool moved = true;
  while (moved) {
    moved = false;
    if (candidate + bytes > kArenaBytes) return false;
    for (const EntryHeader& entry : registry.entries) {
      // Every state but kFree counts, so an entry still being created keeps its range too.
      if (entry.state == kFree || entry.segmentBytes == 0) continue;
      const std::uint64_t end = entry.segmentOffset + entry.segmentBytes;
      if (entry.segmentOffset < candidate + bytes && candidate < end) {
        // Any start before this end would still overlap the segment, so no gap is skipped. The
        // candidate only grows, which ends the loop.
        candidate = end;
        moved = true;
      }
    }
  }
  *offset = candidate;
  return true;
}

void* segmentAddress(std::uint64_t offset) {
  return reinterpret_cast<void*>(local.arenaBase + offset);
}

// Maps a segment at its place in the arena; only a place inside the arena,
// whatever the registry says (MAP_FIXED replaces what is mapped there).
APIRET mapSegment(std::uint32_t index, const EntryHeader& entry, bool create, bool writable) {
  if (!segmentInArena(entry)) return ERROR_INVALID_DATA;
  int fd = -1;
  const APIRET rc = openObject("mem", index, entry.generation, create, entry.segmentBytes, &fd);
  // A missing object behind an existing entry is reported as lack of memory, so that callers can
  // keep ERROR_FILE_NOT_FOUND for a name that is absent.
  if (rc != NO_ERROR) return rc == ERROR_FILE_NOT_FOUND ? ERROR_NOT_ENOUGH_MEMORY : rc;
  const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* want = segmentAddress(entry.segmentOffset);
  // MAP_FIXED swaps the reservation for the segment in one step. The mapping outlives the
  // descriptor, which can be closed at once.
  void* got = mmap(want, entry.segmentBytes, prot, MAP_SHARED | MAP_FIXED, fd, 0);
  ::close(fd);
  return got == want ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

// Puts the reservation back over a segment's range in this process. When
// that fails the segment simply stays mapped: the range stays ours either
// way, which is what keeps other mappings out of the arena.
void unmapSegment(void* address, std::size_t bytes) {
  // A plain munmap would leave a hole where an unrelated mmap could land, and the next segment
  // mapped there would overwrite it.
  const void* reserved = mmap(address, bytes, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  static_cast<void>(reserved);
}

// Matches only the exact start of a segment open here; an address inside one yields null. The
// caller holds the local mutex.
LocalSlot* segmentSlot(const void* address) {
  for (LocalSlot& slot : local.slots) {
    if (slot.segmentBytes != 0 && slot.opens > 0 &&
        slot.state.load(std::memory_order_relaxed) == address) {
      return &slot;
    }
  }
  return nullptr;
}

}  // namespace

// Reserves the arena in this process (local mutex and registry lock held);
// the first process of the namespace picks the base.
APIRET reserveArena(Registry& registry) {
  if (local.arenaBase != 0) return NO_ERROR;
  // Once a base is recorded there is no second choice: segments are stored as offsets from it, so
  // another base would break their common address.
  if (registry.arenaBase != 0) return reserveArenaAt(registry.arenaBase);
  for (unsigned i = 1; i <= kArenaCandidates; ++i) {
    const std::uintptr_t base = kArenaTop - i * kArenaBytes;
    if (reserveArenaAt(base) == NO_ERROR) {
      // Recorded only after the reservation succeeded, and under the registry lock, so two
      // processes cannot pick different bases.
      registry.arenaBase = base;
      return NO_ERROR;
    }
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

APIRET createSegment(const char* name, std::size_t bytes, bool writable, void** address) noexcept {
  if (address == nullptr || bytes == 0) return ERROR_INVALID_PARAMETER;
  // Rounds up to whole pages: with a page of 4096, 5000 bytes become 8192 and 4096 stay 4096.
  const std::uint64_t rounded = (static_cast<std::uint64_t>(bytes) + kPage - 1) & ~(kPage - 1);
  APIRET attachRc = NO_ERROR;
  Registry* registry = attached(&attachRc);
  if (registry == nullptr) return attachRc;
  std::lock_guard guard(local.mutex);
  {
    RegistryLock lock(*registry);
    // The registry lock ends with this block, before createEntry runs, while the local mutex stays
    // held throughout.
    if (reserveArena(*registry) != NO_ERROR) return ERROR_NOT_ENOUGH_MEMORY;
  }
  CreateRequest request{Kind::SharedMem, name, true};
  std::uint32_t handle = 0;
  std::uint64_t offset = 0;
  const APIRET rc = createEntry(
      *registry, request,
      [&](EntryHeader& entry, std::uint32_t index) -> APIRET {
        if (!findArenaRoom(*registry, rounded, &offset)) return ERROR_NOT_ENOUGH_MEMORY;
        entry.segmentOffset = offset;
        entry.segmentBytes = rounded;  // before the object exists: repair unlinks it
        return mapSegment(index, entry, true, writable);
      },
      &handle);
  if (rc != NO_ERROR) return rc;
  void* where = segmentAddress(offset);
  publishSlot(handle, Kind::SharedMem, where, true);
  // A nonzero size is what marks the slot as a segment for segmentSlot and inSegment.
  local.slots[handleIndex(handle)].segmentBytes = rounded;
  *address = where;
  return NO_ERROR;
}

APIRET openSegment(const char* name, bool writable, void** address) noexcept {
  if (address == nullptr) return ERROR_INVALID_PARAMETER;
  const std::size_t length = nameLength(name);
  if (length == 0) return ERROR_FILE_NOT_FOUND;
  if (length > kMaxNameLength) return ERROR_INVALID_NAME;
  APIRET attachRc = NO_ERROR;
  Registry* registry = attached(&attachRc);
  if (registry == nullptr) return attachRc;
  std::lock_guard guard(local.mutex);
  RegistryLock lock(*registry);
  std::uint32_t index = 0;
  const EntryHeader* entry = findByName(*registry, name, length, &index);
  // A name held by an object of another kind is answered as if it were absent.
  if (entry == nullptr || entry->kind != static_cast<std::uint32_t>(Kind::SharedMem)) {
    return ERROR_FILE_NOT_FOUND;
  }
  const std::uint32_t handle = entry->handle.load(std::memory_order_relaxed);
  // Already mapped here: only the local count grows, and the mapping keeps the protection it has.
  if (LocalSlot* slot = openSlot(handle)) {
    ++slot->opens;
    *address = slot->state.load(std::memory_order_relaxed);
    return NO_ERROR;
  }
  if (reserveArena(*registry) != NO_ERROR) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = mapSegment(index, *entry, false, writable);
  // The opener is recorded only once the mapping stands, so a failed mapping adds no record to the
  // registry.
  if (rc == NO_ERROR && !addOpener(*registry, index)) rc = ERROR_TOO_MANY_HANDLES;
  void* where = segmentAddress(entry->segmentOffset);
  if (rc != NO_ERROR) {
    unmapSegment(where, entry->segmentBytes);
    return rc;
  }
  publishSlot(handle, Kind::SharedMem, where, true);
  local.slots[index].segmentBytes = entry->segmentBytes;
  *address = where;
  return NO_ERROR;
}

APIRET closeSegment(void* address) noexcept {
  Registry* registry = local.registry.load(std::memory_order_acquire);
  if (registry == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard guard(local.mutex);
  LocalSlot* slot = segmentSlot(address);
  if (slot == nullptr) return ERROR_INVALID_PARAMETER;
  const std::size_t bytes = slot->segmentBytes;
  const std::uint32_t handle = slot->handle.load(std::memory_order_relaxed);
  // Earlier closes only lower the count; the range returns to the reservation with this process's
  // last one.
  if (slot->opens == 1) unmapSegment(address, bytes);
  return closeEntry(*registry, *slot, handle, nullptr, nullptr);
}

bool inSegment(const void* address) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard guard(local.mutex);
  // Rejects addresses outside the arena before the slots are searched; reserved space between
  // segments passes here but matches no slot.
  if (local.arenaBase == 0 || at < local.arenaBase || at >= local.arenaBase + kArenaBytes) {
    return false;
  }
  for (const LocalSlot& slot : local.slots) {
    if (slot.segmentBytes == 0 || slot.opens == 0) continue;
    const auto start = reinterpret_cast<std::uintptr_t>(slot.state.load());
    if (at >= start && at < start + slot.segmentBytes) return true;
  }
  return false;
}

std::uintptr_t arenaBaseForTest() noexcept {
  std::lock_guard guard(local.mutex);
  return local.arenaBase;
}

}  // namespace platform::ns
