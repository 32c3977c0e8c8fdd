// The registry's layout and the helpers its files share (internal to the
// namespace: families use internal/namespace.h).
//
// Lock order: the process's local mutex before the registry lock. Helpers
// marked "registry lock held" or "local mutex held" expect their caller to
// hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "internal/namespace.h"
#include "internal/shared_lock.h"

namespace platform::ns {

constexpr std::uint32_t kMagic = 0x324C534Eu;  // "NSL2"
constexpr std::uint32_t kLayout = 2;
constexpr std::uint32_t kMaxOpeners = 4096;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kNamespaceNameMax = 200;
// The most shared storage one entry's extent may claim (queues take 640 KiB).
constexpr std::uint64_t kMaxExtentBytes = 64ull << 20;

// The arena: one range, reserved PROT_NONE in every process that uses named
// shared memory, segments mapped into it at base + offset. The base lies in
// the range the PIE loader leaves free above the program (0x55.. - 0x56..);
// ThreadSanitizer treats 0x550000000000-0x568000000000 as application
// memory and AddressSanitizer all of it, so one base serves every build.
constexpr std::uint64_t kArenaBytes = 4ull << 30;
constexpr std::uintptr_t kArenaTop = 0x568000000000ull;
constexpr unsigned kArenaCandidates = 16;

enum EntryState : std::uint32_t { kFree = 0, kReserved = 1, kLive = 2, kDying = 3 };

struct EntryHeader {
  std::atomic<std::uint32_t> handle;  // the live handle, else 0 (read lock-free)
  std::uint32_t state;
  std::uint32_t generation;  // of the current or last use
  std::uint32_t kind;
  std::uint32_t shared;
  std::uint32_t nameLength;
  std::uint64_t segmentOffset;
  std::uint64_t segmentBytes;  // nonzero: a shm segment exists or may exist
  std::uint64_t extentBytes;   // nonzero: a shm extent exists or may exist
  char name[kMaxNameLength + 1];
};

struct Opener {
  std::uint32_t entry;  // index + 1; 0 = free record (written last)
  std::uint32_t pid;
  std::uint64_t start;  // process start time, clock ticks after boot
};

struct Registry {
  std::uint32_t magic;
  std::uint32_t layout;
  std::uint64_t bytes;
  detail::SharedLock lock;
  alignas(64) Bell bell;
  alignas(64) std::uint64_t arenaBase;
  EntryHeader entries[kMaxEntries];
  Opener openers[kMaxOpeners];
  alignas(kPage) unsigned char payloads[kMaxEntries][kPayloadBytes];
};

struct LocalSlot {
  std::atomic<std::uint32_t> handle{0};
  std::atomic<void*> state{nullptr};
  std::atomic<std::uint32_t> kind{0};
  bool shared = false;
  std::uint32_t opens = 0;
  void* extent = nullptr;
  std::size_t extentBytes = 0;
  std::size_t segmentBytes = 0;  // nonzero: state is a segment's address
};

// Per-process view of the namespace. The mutex orders open/close/attach in
// this process and is taken before the registry lock.
struct Local {
  std::mutex mutex;
  std::atomic<Registry*> registry{nullptr};
  char name[kNamespaceNameMax + 2] = {};
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::uintptr_t arenaBase = 0;  // reserved in this process when nonzero
  LocalSlot slots[kMaxEntries];
};

extern Local local;
extern std::atomic<PauseHook> createPauseHook;

// Processes.
void refreshIdentity();
bool alive(const Opener& opener);

// Shared-memory objects of entries, named after the namespace. openObject
// creates it (create) or opens it and checks it (trustFile: at least bytes
// long); ERROR_FILE_NOT_FOUND when it does not exist.
void unlinkObject(const char* what, std::uint32_t index, std::uint32_t generation);
APIRET openObject(const char* what, std::uint32_t index, std::uint32_t generation, bool create,
                  std::uint64_t bytes, int* fd);
// Removes the namespace's objects that no live entry claims (registry lock
// held): what processes that died, or a registry removed by hand, left.
void removeOrphans(const Registry& registry);

// Trust (see trust.cpp). ERROR_ACCESS_DENIED for a file that is not a
// regular file of the caller's effective user closed to group and others,
// ERROR_INVALID_DATA for one of the wrong size (exactly, or at least, bytes).
APIRET trustFile(int fd, std::uint64_t bytes, bool exactSize);
// Whether every field of the registry lies within its bounds (lock held).
bool plausible(const Registry& registry);
// Whether an entry's segment lies within the arena.
bool segmentInArena(const EntryHeader& entry);
// trustFile over every object of the live entries (lock held).
APIRET trustObjects(const Registry& registry);

// The registry lock; taking it repairs what a holder that died left behind.
void repair(Registry& registry);
class RegistryLock {
 public:
  explicit RegistryLock(Registry& registry);
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  Registry& registry_;
};

// Entries and openers (registry lock held).
void freeEntry(Registry& registry, std::uint32_t index);
std::uint32_t openerCount(const Registry& registry, std::uint32_t index);
void sweepEntry(Registry& registry, std::uint32_t index);
// Drops every opener record of a process that has ended and frees the live
// entries left without openers, with their objects.
void sweepAll(Registry& registry);
bool addOpener(Registry& registry, std::uint32_t index);
void removeOpener(Registry& registry, std::uint32_t index);
EntryHeader* findByName(Registry& registry, const char* name, std::size_t length,
                        std::uint32_t* index);
std::uint32_t freeSlot(Registry& registry);
// Whether a live entry's name holder is gone, as `gone` (may be null) tells
// for a shared entry of this kind.
bool holderGone(Registry& registry, std::uint32_t index, Kind kind, NameHolderGone gone);
// Takes a live entry's name away; it lives on for its openers.
void unname(EntryHeader& entry);
std::size_t nameLength(const char* name);

// Attaching: the registry of this process, attached on first use; null when
// it cannot be, with the reason in *rc (may be null).
APIRET attachLocked();
Registry* attached(APIRET* rc = nullptr);

// Local slots (local mutex held).
void publishSlot(std::uint32_t handle, Kind kind, void* state, bool shared);
LocalSlot* openSlot(std::uint32_t handle);
void clearSlot(LocalSlot& slot);
APIRET openEntry(Registry& registry, std::uint32_t index, Kind kind, void* state,
                 std::uint32_t* handle);
APIRET closeEntry(Registry& registry, LocalSlot& slot, std::uint32_t handle, bool* last,
                  FinalizeFn finalize);

// Reserves a new entry and lets `prepare` finish it before it goes live.
template <class Prepare>
APIRET createEntry(Registry& registry, const CreateRequest& request, Prepare&& prepare,
                   std::uint32_t* handle) {
  const std::size_t length = nameLength(request.name);
  if (length > kMaxNameLength) return ERROR_INVALID_NAME;
  RegistryLock lock(registry);
  std::uint32_t found = 0;
  if (length > 0) {
    if (EntryHeader* taken = findByName(registry, request.name, length, &found)) {
      if (!holderGone(registry, found, request.kind, request.nameHolderGone)) {
        return ERROR_DUPLICATE_NAME;
      }
      unname(*taken);
    }
  }
  std::uint32_t index = freeSlot(registry);
  if (index == kMaxEntries) {
    sweepAll(registry);
    index = freeSlot(registry);
    if (index == kMaxEntries) return ERROR_TOO_MANY_HANDLES;
  }
  EntryHeader& entry = registry.entries[index];
  entry.state = kReserved;
  entry.generation = entry.generation >= kMaxGeneration ? 1 : entry.generation + 1;
  entry.kind = static_cast<std::uint32_t>(request.kind);
  entry.shared = request.shared ? 1 : 0;
  std::memcpy(entry.name, request.name == nullptr ? "" : request.name, length);
  entry.name[length] = '\0';
  entry.nameLength = static_cast<std::uint32_t>(length);
  std::memset(registry.payloads[index], 0, kPayloadBytes);
  APIRET rc = prepare(entry, index);
  if (PauseHook hook = createPauseHook.load()) hook();
  if (rc == NO_ERROR && !addOpener(registry, index)) rc = ERROR_TOO_MANY_HANDLES;
  if (rc != NO_ERROR) {
    freeEntry(registry, index);
    return rc;
  }
  entry.state = kLive;
  *handle = makeHandle(index, entry.generation);
  entry.handle.store(*handle, std::memory_order_release);
  return NO_ERROR;
}

// The arena (local mutex held).
APIRET reserveArena(Registry& registry);

}  // namespace platform::ns
