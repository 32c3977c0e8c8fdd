// The system namespace: registry in POSIX shared memory, robust lock with
// repair, opener tracking and reclaim, handles, bell, extents and the arena.
#include "internal/namespace.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform::ns {

// Start time of a process, or 0 when it is gone or a zombie (its mappings
// and locks are released by then, so it counts as dead).
std::uint64_t processStartTime(std::uint32_t pid) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // The command name, field 2, is in parentheses and may itself hold spaces and parentheses, so
  // fields are counted from the last ")". The check of p[1] keeps the read of the state letter at
  // p[2] inside the text.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] == '\0' || p[2] == 'Z' || p[2] == 'X') return 0;
  p += 2;
  // p stands on field 3, the state letter. Each of the 19 rounds moves it to the start of the next
  // field, which ends at field 22, the start time; strtoull then stops at the space after the
  // number.
  for (int field = 3; field < 22 && p != nullptr; ++field) {
    p = std::strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  return p == nullptr ? 0 : std::strtoull(p, nullptr, 10);
}

namespace {

constexpr std::uint32_t kMagic = 0x324C534Eu;  // "NSL2"
constexpr std::uint32_t kLayout = 1;
// The limit is for the whole namespace, not for one entry. A process takes one record for each
// entry it has open, however often it opened it.
constexpr std::uint32_t kMaxOpeners = 4096;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kNamespaceNameMax = 200;

// The arena: one range, reserved PROT_NONE in every process that uses named
// shared memory, segments mapped into it at base + offset. The base lies in
// the range the PIE loader leaves free above the program (0x55.. - 0x56..);
// ThreadSanitizer treats 0x550000000000-0x568000000000 as application
// memory and AddressSanitizer all of it, so one base serves every build.
constexpr std::uint64_t kArenaBytes = 4ull << 30;
// Candidates lie below this, 4 GiB apart: the first is 0x567F00000000, the sixteenth
// 0x567000000000.
constexpr std::uintptr_t kArenaTop = 0x568000000000ull;
constexpr unsigned kArenaCandidates = 16;

// An entry goes from kFree through kReserved to kLive, and through kDying back to kFree; a failed
// creation skips kLive. The changes are made under the registry lock, so the next holder finds
// kReserved or kDying only when the previous one died halfway.
enum EntryState : std::uint32_t { kFree = 0, kReserved = 1, kLive = 2, kDying = 3 };

// One slot of the registry, in shared memory; its index also selects the payload and, in each
// process, the LocalSlot. The generation outlives the use, so that the next use of the same slot
// gets another handle and other shm object names.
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

// One process that has one entry open. The start time goes with the pid because pids are reused: a
// later process with the same pid must not keep the entry alive.
struct Opener {
  std::uint32_t entry;  // index + 1; 0 = free record (written last)
  std::uint32_t pid;
  std::uint64_t start;  // process start time, clock ticks after boot
};

// The shared file, mapped whole by each attached process, so any change to its layout must change
// kLayout too. A new file reads as zeros, which is already a valid empty registry: entries are
// kFree, opener records are free and no arena base is chosen. Only the lock and the three leading
// fields need setting up.
struct Registry {
  std::uint32_t magic;
  std::uint32_t layout;
  std::uint64_t bytes;
  pthread_mutex_t lock;
  alignas(64) Bell bell;
  alignas(64) std::uint64_t arenaBase;
  EntryHeader entries[kMaxEntries];
  Opener openers[kMaxOpeners];
  alignas(kPage) unsigned char payloads[kMaxEntries][kPayloadBytes];
};

// This process's side of the registry entry with the same index. handle, state and kind are atomic
// because resolveAny reads them without the mutex; the other fields need it. opens counts the
// opens made here, while the registry holds a single opener record for all of them.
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
  // Holds one character more than the longest valid name. An overlong name is cut to 201
  // characters, which validNamespaceName still rejects, instead of being shortened silently to a
  // valid one.
  char name[kNamespaceNameMax + 2] = {};
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::uintptr_t arenaBase = 0;  // reserved in this process when nonzero
  LocalSlot slots[kMaxEntries];
};

Local local;
std::atomic<PauseHook> createPauseHook{nullptr};

// ---- processes ----

void refreshIdentity() {
  local.pid = static_cast<std::uint32_t>(getpid());
  local.start = processStartTime(local.pid);
}

// Our own pid is compared without reading /proc. For another pid, a record made at start time 1000
// is dead when the pid now belongs to a process started at 9000, or to none, which gives 0.
bool alive(const Opener& opener) {
  if (opener.pid == local.pid) return opener.start == local.start;
  return processStartTime(opener.pid) == opener.start;
}

// ---- shm names ----

void objectName(char* out, std::size_t size, const char* what, std::uint32_t index,
                std::uint32_t generation) {
  // For example "/nlos2-1000.mem.5.3" for entry 5 in generation 3. With the generation in the
  // name, a new use of the slot cannot meet an object left from the one before.
  std::snprintf(out, size, "%s.%s.%u.%u", local.name, what, index, generation);
}

// The result is ignored because the object may not exist: its size is recorded in the entry before
// it is created. Processes that still map the object keep their memory; only the name goes.
void unlinkObject(const char* what, std::uint32_t index, std::uint32_t generation) {
  char name[kNamespaceNameMax + 48];
  objectName(name, sizeof name, what, index, generation);
  shm_unlink(name);
}

// bytes matters only when creating. O_EXCL makes a leftover object of the same name an error
// instead of reusing its contents, and an object that could not be sized is unlinked again.
int openObject(const char* what, std::uint32_t index, std::uint32_t generation, bool create,
               std::size_t bytes) {
  char name[kNamespaceNameMax + 48];
  objectName(name, sizeof name, what, index, generation);
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  const int fd = shm_open(name, flags, 0600);
  if (fd >= 0 && create && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    shm_unlink(name);
    return -1;
  }
  return fd;
}

// ---- the registry lock and repair ----

void freeEntry(Registry& registry, std::uint32_t index);

// Makes the registry consistent after a holder died: half-made and
// half-freed entries are freed, stray opener records dropped, live entries
// without openers freed. Idempotent, so a death during repair is repaired too.
void repair(Registry& registry) {
  // Unfinished entries go first; freeEntry also drops their opener records, so the next pass meets
  // only records of live entries and strays.
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    const std::uint32_t state = registry.entries[i].state;
    if (state == kReserved || state == kDying) freeEntry(registry, i);
  }
  // An entry counts as used when any record names it, even one of a dead process; telling dead
  // openers apart is left to sweepEntry. The last pass catches an entry whose holder died in
  // closeEntry after removing the final opener but before freeing it.
  bool used[kMaxEntries] = {};
  for (Opener& opener : registry.openers) {
    if (opener.entry == 0) continue;
    const std::uint32_t index = opener.entry - 1;
    if (index >= kMaxEntries || registry.entries[index].state != kLive) {
      opener.entry = 0;
    } else {
      used[index] = true;
    }
  }
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    if (registry.entries[i].state == kLive && !used[i]) freeEntry(registry, i);
  }
}

// Holds the registry lock for a scope. createEntry and closeEntry take it themselves, so they must
// not be called with it held. Where the local mutex is needed as well, that one comes first.
class RegistryLock {
 public:
  explicit RegistryLock(Registry& registry) : registry_(registry) {
    const int rc = pthread_mutex_lock(&registry_.lock);
    // The lock is ours even with EOWNERDEAD. It is marked consistent only after the repair: if
    // this process dies in between, the next one gets EOWNERDEAD again and repeats the repair.
    // Unlocking without the mark would make the mutex unusable for good.
    if (rc == EOWNERDEAD) {
      repair(registry_);
      pthread_mutex_consistent(&registry_.lock);
    }
  }
  ~RegistryLock() { pthread_mutex_unlock(&registry_.lock); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  Registry& registry_;
};

// ---- entries and openers (registry lock held) ----

void freeEntry(Registry& registry, std::uint32_t index) {
  EntryHeader& entry = registry.entries[index];
  entry.handle.store(0, std::memory_order_release);
  // Set before anything is taken apart, so that a death from here on leads repair back into this
  // function. The byte counts are cleared only after the unlinking, so a second run still knows
  // which objects to unlink.
  entry.state = kDying;
  for (Opener& opener : registry.openers) {
    if (opener.entry == index + 1) opener.entry = 0;
  }
  if (entry.segmentBytes != 0) unlinkObject("mem", index, entry.generation);
  if (entry.extentBytes != 0) unlinkObject("ext", index, entry.generation);
  entry.segmentBytes = 0;
  entry.segmentOffset = 0;
  entry.extentBytes = 0;
  entry.nameLength = 0;
  entry.name[0] = '\0';
  entry.state = kFree;
}

std::uint32_t openerCount(const Registry& registry, std::uint32_t index) {
  std::uint32_t count = 0;
  for (const Opener& opener : registry.openers) count += opener.entry == index + 1 ? 1u : 0u;
  return count;
}

// Drops the dead openers of one entry; frees it when none is left.
void sweepEntry(Registry& registry, std::uint32_t index) {
  // Each record of another process costs a read of /proc, which is why sweeps run only for a name
  // that was found, when a table is full, or for a test's count.
  for (Opener& opener : registry.openers) {
    if (opener.entry == index + 1 && !alive(opener)) opener.entry = 0;
  }
  if (registry.entries[index].state == kLive && openerCount(registry, index) == 0) {
    freeEntry(registry, index);
  }
}

void sweepAll(Registry& registry) {
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    if (registry.entries[i].state == kLive) sweepEntry(registry, i);
  }
}

Opener* freeOpener(Registry& registry) {
  for (Opener& opener : registry.openers) {
    if (opener.entry == 0) return &opener;
  }
  return nullptr;
}

bool addOpener(Registry& registry, std::uint32_t index) {
  Opener* opener = freeOpener(registry);
  // With the table full, one sweep looks for records of dead processes. It touches live entries
  // only, so an entry that createEntry is still preparing is not freed for having no opener yet.
  if (opener == nullptr) {
    sweepAll(registry);
    opener = freeOpener(registry);
    if (opener == nullptr) return false;
  }
  opener->pid = local.pid;
  opener->start = local.start;
  // Until this store the record counts as free, so a death after writing pid or start leaves
  // nothing to clean up.
  opener->entry = index + 1;
  return true;
}

void removeOpener(Registry& registry, std::uint32_t index) {
  for (Opener& opener : registry.openers) {
    if (opener.entry == index + 1 && opener.pid == local.pid) opener.entry = 0;
  }
}

// Names that differ only in case are the same name. Unnamed entries have length 0 and are not
// found, since the callers search only for lengths above 0.
bool sameName(const EntryHeader& entry, const char* name, std::size_t length) {
  return entry.nameLength == length && strncasecmp(entry.name, name, length) == 0;
}

// The live entry with this name, after reclaiming it if its openers died.
EntryHeader* findByName(Registry& registry, const char* name, std::size_t length,
                        std::uint32_t* index) {
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    EntryHeader& entry = registry.entries[i];
    if (entry.state != kLive || !sameName(entry, name, length)) continue;
    sweepEntry(registry, i);
    // The sweep may have freed the entry. Names are unique among live entries, so there is no
    // other match to look for, and createEntry can use the name again at once.
    if (entry.state != kLive) return nullptr;
    *index = i;
    return &entry;
  }
  return nullptr;
}

// Returns kMaxEntries, which is no valid index, when every slot is taken.
std::uint32_t freeSlot(Registry& registry) {
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    if (registry.entries[i].state == kFree) return i;
  }
  return kMaxEntries;
}

// Null counts as empty. The count stops at kMaxNameLength + 1, enough for callers to tell that a
// name is too long without reading all of it.
std::size_t nameLength(const char* name) {
  return name == nullptr ? 0 : strnlen(name, kMaxNameLength + 1);
}

// ---- attaching ----

bool validNamespaceName(const char* name) {
  // Needs a leading "/" with at least one character after it and no second "/", because
  // createRegistry appends the name to "/dev/shm" and the result must lie directly in that folder.
  const std::size_t length = std::strlen(name);
  return length > 1 && length <= kNamespaceNameMax && name[0] == '/' &&
         std::strchr(name + 1, '/') == nullptr;
}

APIRET chooseNamespaceName() {
  // A value of "test" and one of "/test" both give "/test". Unset or empty, the name depends on
  // the user id, such as "/nlos2-1000", so that the processes of one user meet in one namespace.
  const char* chosen = std::getenv("NLOS2_NAMESPACE");
  if (chosen != nullptr && chosen[0] != '\0') {
    std::snprintf(local.name, sizeof local.name, "%s%s", chosen[0] == '/' ? "" : "/", chosen);
  } else {
    std::snprintf(local.name, sizeof local.name, "/nlos2-%u", static_cast<unsigned>(getuid()));
  }
  return validNamespaceName(local.name) ? NO_ERROR : ERROR_INVALID_NAME;
}

bool initRegistry(Registry& registry) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The mutex lies in memory shared by several processes, which a default mutex does not allow.
  // Being robust, it passes to the next locker with EOWNERDEAD when its holder dies, instead of
  // blocking everyone; RegistryLock builds on that.
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  const bool ok = pthread_mutex_init(&registry.lock, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  registry.bytes = sizeof(Registry);
  registry.layout = kLayout;
  registry.magic = kMagic;
  return ok;
}

// Builds a registry in an unnamed file and links it under the name only when
// complete: a registry that can be opened is always initialised, and of two
// processes racing to create it exactly one link wins.
int createRegistry() {
  // A file without a name disappears by itself if this process dies before the link below.
  const int fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // fchmod sets the mode regardless of the umask. Growing the file from nothing fills it with
  // zeros, which initRegistry counts on for all the fields it does not set.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, sizeof(Registry)) != 0) {
    ::close(fd);
    return -1;
  }
  void* memory = mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const bool ok = memory != MAP_FAILED && initRegistry(*static_cast<Registry*>(memory));
  if (memory != MAP_FAILED) munmap(memory, sizeof(Registry));
  char source[64];
  char target[kNamespaceNameMax + 16];
  // An unnamed file has no path to link from, so its /proc/self/fd entry stands in, and
  // AT_SYMLINK_FOLLOW makes linkat link the file behind it.
  std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
  std::snprintf(target, sizeof target, "/dev/shm%s", local.name);
  if (!ok || linkat(AT_FDCWD, source, AT_FDCWD, target, AT_SYMLINK_FOLLOW) != 0) {
    ::close(fd);
    return -1;  // EEXIST: another process won; the caller opens its registry
  }
  return fd;
}

APIRET attachLocked() {
  // Checked again under the mutex: another thread may have attached while this one waited for it.
  if (local.registry.load(std::memory_order_acquire) != nullptr) return NO_ERROR;
  const APIRET rc = chooseNamespaceName();
  if (rc != NO_ERROR) return rc;
  refreshIdentity();
  // An existing registry is the normal case. Only ENOENT leads to creating one, and the open after
  // that serves the process that lost the race to link its own.
  int fd = shm_open(local.name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) fd = createRegistry();
  if (fd < 0) fd = shm_open(local.name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  struct stat info {};
  // A file of another size belongs to another layout, and touching a mapping beyond the end of its
  // file would raise SIGBUS. The size is therefore checked before the magic is read.
  const bool sized = fstat(fd, &info) == 0 && info.st_size == sizeof(Registry);
  void* memory = sized ? mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
  ::close(fd);
  if (memory == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  auto* registry = static_cast<Registry*>(memory);
  if (registry->magic != kMagic || registry->layout != kLayout) {
    munmap(memory, sizeof(Registry));
    return ERROR_NOT_ENOUGH_MEMORY;  // another layout lives under this name
  }
  // Stored last, with release: a thread that sees the pointer also sees the name and the identity
  // set above.
  local.registry.store(registry, std::memory_order_release);
  return NO_ERROR;
}

// A forked child has no opens of its own: the parent's are not inherited.
void forgetOpensInChild() {
  // The child keeps the registry mapping and the arena reservation, which fork copies. With its
  // own pid and start time it then adds opener records of its own. Relaxed stores are enough,
  // since the child has a single thread here.
  for (LocalSlot& slot : local.slots) {
    slot.handle.store(0, std::memory_order_relaxed);
    slot.opens = 0;
    slot.extent = nullptr;
    slot.segmentBytes = 0;
  }
  refreshIdentity();
}

// Holding the mutex across the fork means that no other thread is halfway through changing the
// slots when the child gets its copy. Parent and child each unlock their own.
void lockForFork() { local.mutex.lock(); }
void unlockAfterFork() { local.mutex.unlock(); }
void restartAfterFork() {
  local.mutex.unlock();
  forgetOpensInChild();
}

// Registered during start-up, before any family registers its own handlers:
// prepare handlers run in reverse order, so ours takes the namespace's mutex
// after the families took theirs, the same order as their calls into here.
const bool forkHandlersInstalled =
    pthread_atfork(lockForFork, unlockAfterFork, restartAfterFork) == 0;

// Attaches on first use; a failed attempt is made again on the next call. It may take the local
// mutex, so callers call it before locking that themselves.
Registry* attached() {
  Registry* registry = local.registry.load(std::memory_order_acquire);
  if (registry != nullptr) return registry;
  std::lock_guard guard(local.mutex);
  return attachLocked() == NO_ERROR ? local.registry.load() : nullptr;
}

// ---- local slots (local mutex held) ----

void publishSlot(std::uint32_t handle, Kind kind, void* state, bool shared) {
  LocalSlot& slot = local.slots[handleIndex(handle)];
  slot.shared = shared;
  slot.opens = 1;
  slot.state.store(state, std::memory_order_relaxed);
  slot.kind.store(static_cast<std::uint32_t>(kind), std::memory_order_relaxed);
  // Stored last, with release: once resolveAny reads this handle with acquire, it also sees the
  // state and kind stored above.
  slot.handle.store(handle, std::memory_order_release);
}

// Compares the whole handle, generation included, so a handle from an earlier use of the slot
// finds nothing.
LocalSlot* openSlot(std::uint32_t handle) {
  if (handle == 0) return nullptr;
  LocalSlot& slot = local.slots[handleIndex(handle)];
  return slot.handle.load(std::memory_order_relaxed) == handle && slot.opens > 0 ? &slot : nullptr;
}

// The handle goes first, so that new lookups fail before the extent is unmapped. A segment's
// mapping is not touched here; closeSegment has already dealt with it.
void clearSlot(LocalSlot& slot) {
  slot.handle.store(0, std::memory_order_release);
  if (slot.extent != nullptr) munmap(slot.extent, slot.extentBytes);
  slot.extent = nullptr;
  slot.extentBytes = 0;
  slot.segmentBytes = 0;
  slot.opens = 0;
  slot.state.store(nullptr, std::memory_order_relaxed);
}

// Reserves a new entry and lets `prepare` finish it before it goes live.
template <class Prepare>
APIRET createEntry(Registry& registry, const CreateRequest& request, Prepare&& prepare,
                   std::uint32_t* handle) {
  const std::size_t length = nameLength(request.name);
  if (length > kMaxNameLength) return ERROR_INVALID_NAME;
  RegistryLock lock(registry);
  std::uint32_t found = 0;
  if (length > 0 && findByName(registry, request.name, length, &found) != nullptr) {
    return ERROR_DUPLICATE_NAME;
  }
  std::uint32_t index = freeSlot(registry);
  // The sweep is costly, so dead processes' entries are reclaimed here only when no slot is free.
  if (index == kMaxEntries) {
    sweepAll(registry);
    index = freeSlot(registry);
    if (index == kMaxEntries) return ERROR_TOO_MANY_HANDLES;
  }
  EntryHeader& entry = registry.entries[index];
  // Set before the other fields change, so that a death from here until kLive makes repair free
  // the entry.
  entry.state = kReserved;
  // Runs from 1 to kMaxGeneration and then starts at 1 again. 0 is left out because openHandle
  // rejects handles with generation 0.
  entry.generation = entry.generation >= kMaxGeneration ? 1 : entry.generation + 1;
  entry.kind = static_cast<std::uint32_t>(request.kind);
  entry.shared = request.shared ? 1 : 0;
  // An unnamed object copies 0 bytes from "", since memcpy must not be given a null pointer even
  // for none.
  std::memcpy(entry.name, request.name == nullptr ? "" : request.name, length);
  entry.name[length] = '\0';
  entry.nameLength = static_cast<std::uint32_t>(length);
  std::memset(registry.payloads[index], 0, kPayloadBytes);
  // Runs with the registry lock held, so prepare must not call anything that takes it. The entry
  // is still kReserved, and no other process can find it half made.
  APIRET rc = prepare(entry, index);
  // At this point the entry is prepared but has no opener and is not live: the state repair has to
  // clean up if the process ends here.
  if (PauseHook hook = createPauseHook.load()) hook();
  // The opener comes before kLive, because a live entry without openers is one that repair and the
  // sweeps free.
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

// Adds this process as an opener of a live entry (registry lock held) or
// counts one more open when it already has it.
APIRET openEntry(Registry& registry, std::uint32_t index, Kind kind, void* state,
                 std::uint32_t* handle) {
  EntryHeader& entry = registry.entries[index];
  const std::uint32_t live = entry.handle.load(std::memory_order_relaxed);
  // Already open in this process: only the local count grows, as the registry keeps one record per
  // process and entry.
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
  // Earlier opens of this process remain, so the registry is not touched.
  if (--slot.opens > 0) return NO_ERROR;
  const std::uint32_t index = handleIndex(handle);
  // Read now because clearSlot sets it to null and finalize needs it.
  void* state = slot.state.load(std::memory_order_relaxed);
  clearSlot(slot);
  RegistryLock lock(registry);
  // The entry no longer carries this handle, so there is no open left to drop, and a new use of
  // the slot must not lose its opener.
  if (registry.entries[index].handle.load(std::memory_order_relaxed) != handle) return NO_ERROR;
  removeOpener(registry, index);
  // Records of dead processes count too. Such an entry stays until a sweep or a lookup by its name
  // reclaims it.
  if (openerCount(registry, index) > 0) return NO_ERROR;
  // Runs under the registry lock and before freeEntry, while the slot cannot yet be given to a new
  // object.
  if (finalize != nullptr) finalize(state);
  freeEntry(registry, index);
  if (last != nullptr) *last = true;
  return NO_ERROR;
}

// ---- the arena ----

APIRET reserveArenaAt(std::uintptr_t base) {
  void* want = reinterpret_cast<void*>(base);
  // PROT_NONE with MAP_NORESERVE takes address space but no memory. MAP_FIXED_NOREPLACE fails when
  // something is already mapped in the range instead of replacing it.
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

// Reserves the arena in this process (local mutex and registry lock held);
// the first process of the namespace picks the base.
APIRET reserveArena(Registry& registry) {
  if (local.arenaBase != 0) return NO_ERROR;
  // Once a base is recorded there is no second choice: a segment has to appear at the same address
  // in every process, so one that cannot have this range fails.
  if (registry.arenaBase != 0) return reserveArenaAt(registry.arenaBase);
  for (unsigned i = 1; i <= kArenaCandidates; ++i) {
    const std::uintptr_t base = kArenaTop - i * kArenaBytes;
    if (reserveArenaAt(base) == NO_ERROR) {
      registry.arenaBase = base;
      return NO_ERROR;
    }
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

// First fit among the segments of the namespace (registry lock held).
bool findArenaRoom(const Registry& registry, std::uint64_t bytes, std::uint64_t* offset) {
  // Entries are in no address order, so each move of the candidate calls for another pass. With
  // segments at 0-0x2000 and 0x3000-0x5000, a request for 0x1000 moves once to 0x2000 and fits the
  // gap; one for 0x2000 moves to 0x2000, overlaps the second and ends at 0x5000. The candidate
  // only grows, so the loop ends.
  std::uint64_t candidate = 0;
  bool moved = true;
  while (moved) {
    moved = false;
    if (candidate + bytes > kArenaBytes) return false;
    for (const EntryHeader& entry : registry.entries) {
      // The entry being created still has segmentBytes 0 and so does not collide with itself.
      if (entry.state == kFree || entry.segmentBytes == 0) continue;
      const std::uint64_t end = entry.segmentOffset + entry.segmentBytes;
      if (entry.segmentOffset < candidate + bytes && candidate < end) {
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

APIRET mapSegment(std::uint32_t index, const EntryHeader& entry, bool create, bool writable) {
  const int fd = openObject("mem", index, entry.generation, create, entry.segmentBytes);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* want = segmentAddress(entry.segmentOffset);
  // MAP_FIXED replaces whatever is mapped there, which must be our own reservation: reserveArena
  // has to succeed first. The protection holds for this process only; others choose their own.
  void* got = mmap(want, entry.segmentBytes, prot, MAP_SHARED | MAP_FIXED, fd, 0);
  ::close(fd);
  return got == want ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
}

// Puts the reservation back over a segment's range in this process.
void unmapSegment(void* address, std::size_t bytes) {
  // A plain munmap would leave a hole that an unrelated mapping could land in, and the next
  // segment placed there with MAP_FIXED would wipe that out.
  mmap(address, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

// Matches only the start address of a segment, not one inside it; inSegment covers those.
LocalSlot* segmentSlot(const void* address) {
  for (LocalSlot& slot : local.slots) {
    if (slot.segmentBytes != 0 && slot.opens > 0 &&
        slot.state.load(std::memory_order_relaxed) == address) {
      return &slot;
    }
  }
  return nullptr;
}

// Without FUTEX_PRIVATE_FLAG, because the word lies in shared memory and the sleepers may be in
// other processes.
long futexWake(std::atomic<std::uint32_t>* word) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
                 nullptr, 0);
}

}  // namespace

APIRET attach() noexcept {
  if (local.registry.load(std::memory_order_acquire) != nullptr) return NO_ERROR;
  std::lock_guard guard(local.mutex);
  return attachLocked();
}

// Private objects take a registry entry too, so handles come from one numbering for the whole
// namespace. Their state stays at request.local, while a shared object lives in the entry's
// payload, zeroed and then set up by init before any other process can open it.
APIRET create(const CreateRequest& request, std::uint32_t* handle, void** state) noexcept {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  Registry* registry = attached();
  if (registry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard guard(local.mutex);
  void* where = request.local;
  const APIRET rc = createEntry(
      *registry, request,
      [&](EntryHeader&, std::uint32_t index) -> APIRET {
        if (!request.shared) return NO_ERROR;
        where = registry->payloads[index];
        return request.init != nullptr ? request.init(where, request.initArg) : NO_ERROR;
      },
      handle);
  if (rc != NO_ERROR) return rc;
  publishSlot(*handle, request.kind, where, request.shared);
  if (state != nullptr) *state = where;
  return NO_ERROR;
}

APIRET open(Kind kind, const char* name, APIRET notFound, std::uint32_t* handle,
            void** state) noexcept {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  const std::size_t length = nameLength(name);
  if (length == 0) return notFound;
  if (length > kMaxNameLength) return ERROR_INVALID_NAME;
  Registry* registry = attached();
  if (registry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard guard(local.mutex);
  RegistryLock lock(*registry);
  std::uint32_t index = 0;
  const EntryHeader* entry = findByName(*registry, name, length, &index);
  // A name held by shared memory counts as not found, while one held by another kind of object
  // gives ERROR_INVALID_HANDLE. Shared memory is opened by name through openSegment.
  if (entry == nullptr || entry->kind == static_cast<std::uint32_t>(Kind::SharedMem)) {
    return notFound;
  }
  if (entry->kind != static_cast<std::uint32_t>(kind)) return ERROR_INVALID_HANDLE;
  void* payload = registry->payloads[index];
  const APIRET rc = openEntry(*registry, index, kind, payload, handle);
  if (rc == NO_ERROR && state != nullptr) *state = payload;
  return rc;
}

APIRET openHandle(Kind kind, std::uint32_t handle, void** state) noexcept {
  Registry* registry = attached();
  if (registry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (handle == 0 || handleGeneration(handle) == 0) return ERROR_INVALID_HANDLE;
  std::lock_guard guard(local.mutex);
  RegistryLock lock(*registry);
  const std::uint32_t index = handleIndex(handle);
  const EntryHeader& entry = registry->entries[index];
  // The handle must be the entry's current one, so one from an earlier generation fails. Private
  // objects are refused, as their state lies in their creator's own memory.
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

// Takes no lock. The caller must keep the handle open while it uses the state, since a close in
// another thread can clear the slot at any moment.
void* resolveAny(std::uint32_t handle, Kind* kind) noexcept {
  if (handle == 0) return nullptr;
  const LocalSlot& slot = local.slots[handleIndex(handle)];
  if (slot.handle.load(std::memory_order_acquire) != handle) return nullptr;
  if (kind != nullptr) *kind = static_cast<Kind>(slot.kind.load(std::memory_order_relaxed));
  return slot.state.load(std::memory_order_relaxed);
}

void* resolve(Kind kind, std::uint32_t handle) noexcept {
  Kind found{};
  void* state = resolveAny(handle, &found);
  // When the handle is not open here, state is null, so the result is null whatever found holds.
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
  // Does not attach: a process without a registry has no opens to close.
  Registry* registry = local.registry.load(std::memory_order_acquire);
  if (registry == nullptr) return ERROR_INVALID_HANDLE;
  std::lock_guard guard(local.mutex);
  LocalSlot* slot = openSlot(handle);
  // Segments are refused, because only closeSegment puts the arena reservation back.
  if (slot == nullptr || slot->segmentBytes != 0 ||
      slot->kind.load(std::memory_order_relaxed) != static_cast<std::uint32_t>(kind)) {
    return ERROR_INVALID_HANDLE;
  }
  return closeEntry(*registry, *slot, handle, last, finalize);
}

// The first caller in the namespace sets the size; everyone gets the real one back in bytes. If
// the first asks for 65536 and a second passes 4096, both get 65536. Each process maps the extent
// once, at an address of its own, so pointers into it mean nothing elsewhere. The last close in
// the process unmaps it.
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
    const bool create = entry.extentBytes == 0;
    if (create) {
      if (*bytes == 0) return ERROR_INVALID_PARAMETER;
      entry.extentBytes = *bytes;  // before the object exists: repair unlinks it
    }
    const int fd = openObject("ext", index, entry.generation, create, entry.extentBytes);
    if (fd < 0) {
      // Back to 0, so that the next call tries to create the object again. If only the mmap below
      // fails, the size stays and the next call opens the existing object.
      if (create) entry.extentBytes = 0;
      return ERROR_NOT_ENOUGH_MEMORY;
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

Bell* bell() noexcept {
  Registry* registry = attached();
  return registry == nullptr ? nullptr : &registry->bell;
}

void ring() noexcept {
  Bell* shared = bell();
  if (shared == nullptr) return;
  // The count is raised before waiters is read, both seq_cst. A waiter that adds itself to waiters
  // before it checks seq therefore either sees the new count or is seen here and woken. With no
  // waiters the system call is saved.
  shared->seq.fetch_add(1, std::memory_order_seq_cst);
  if (shared->waiters.load(std::memory_order_seq_cst) != 0) futexWake(&shared->seq);
}

APIRET createSegment(const char* name, std::size_t bytes, bool writable, void** address) noexcept {
  if (address == nullptr || bytes == 0) return ERROR_INVALID_PARAMETER;
  // Rounds up to whole pages: 5000 becomes 8192, and 4096 stays 4096.
  const std::uint64_t rounded = (static_cast<std::uint64_t>(bytes) + kPage - 1) & ~(kPage - 1);
  Registry* registry = attached();
  if (registry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard guard(local.mutex);
  {
    // A scope of its own, because createEntry below takes the registry lock again.
    RegistryLock lock(*registry);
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
  // Marks the slot as a segment for closeSegment and inSegment. The local mutex is held since
  // before publishSlot, so neither meets the slot without it.
  local.slots[handleIndex(handle)].segmentBytes = rounded;
  *address = where;
  return NO_ERROR;
}

APIRET openSegment(const char* name, bool writable, void** address) noexcept {
  if (address == nullptr) return ERROR_INVALID_PARAMETER;
  const std::size_t length = nameLength(name);
  if (length == 0) return ERROR_FILE_NOT_FOUND;
  if (length > kMaxNameLength) return ERROR_INVALID_NAME;
  Registry* registry = attached();
  if (registry == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::lock_guard guard(local.mutex);
  RegistryLock lock(*registry);
  std::uint32_t index = 0;
  const EntryHeader* entry = findByName(*registry, name, length, &index);
  if (entry == nullptr || entry->kind != static_cast<std::uint32_t>(Kind::SharedMem)) {
    return ERROR_FILE_NOT_FOUND;
  }
  const std::uint32_t handle = entry->handle.load(std::memory_order_relaxed);
  // Already mapped here: the same address is returned, and writable has no effect on the existing
  // mapping.
  if (LocalSlot* slot = openSlot(handle)) {
    ++slot->opens;
    *address = slot->state.load(std::memory_order_relaxed);
    return NO_ERROR;
  }
  if (reserveArena(*registry) != NO_ERROR) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET rc = mapSegment(index, *entry, false, writable);
  if (rc == NO_ERROR && !addOpener(*registry, index)) rc = ERROR_TOO_MANY_HANDLES;
  void* where = segmentAddress(entry->segmentOffset);
  if (rc != NO_ERROR) {
    // Needed after either failure, as mapSegment may already have replaced the reservation in this
    // range.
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
  // Both are read before closeEntry, which clears the slot on the last open.
  const std::size_t bytes = slot->segmentBytes;
  const std::uint32_t handle = slot->handle.load(std::memory_order_relaxed);
  // Only the last open in this process gives up the mapping; earlier closes just lower the count.
  if (slot->opens == 1) unmapSegment(address, bytes);
  return closeEntry(*registry, *slot, handle, nullptr, nullptr);
}

bool inSegment(const void* address) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::lock_guard guard(local.mutex);
  // Addresses outside the arena are settled without a search. Inside it, a segment counts with its
  // rounded size, so one created with 5000 bytes covers 8192.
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

void setCreatePauseHookForTest(PauseHook hook) noexcept { createPauseHook.store(hook); }

std::uint32_t liveEntriesForTest() noexcept {
  Registry* registry = attached();
  if (registry == nullptr) return 0;
  RegistryLock lock(*registry);
  // Frees entries whose openers have all died, so that only those still held by a running process
  // are counted.
  sweepAll(*registry);
  std::uint32_t count = 0;
  for (const EntryHeader& entry : registry->entries) count += entry.state == kLive ? 1u : 0u;
  return count;
}

std::uintptr_t arenaBaseForTest() noexcept {
  std::lock_guard guard(local.mutex);
  return local.arenaBase;
}

}  // namespace platform::ns
