// Handles of semaphores: the per-process table of private semaphores, the
// bells, and what every family shares (callers, robust mutexes, references).
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "internal/futex.h"
#include "internal/thread_table.h"
#include "platform/dosprocess.h"
#include "platform/faults.h"
#include "semaphores/sem_objects.h"
#include "semaphores/sem_shared.h"

namespace platform::detail {
namespace {

// Private handles: bit 31 set, a per-process salt (bits 24-30), a slot
// generation (bits 12-23) and the slot index (bits 0-11). The salt makes a
// handle carried to another process miss there, as a private handle must.
constexpr std::uint32_t kPrivateBit = 0x80000000u;
constexpr std::uint32_t kSlots = 4096;
constexpr std::uint32_t kGenerations = 4096;

}  // namespace

// --- announced uses ---------------------------------------------------------------
//
// A thread announces the private semaphore it uses with a plain store into a
// cell of its own, so that a request or a post costs no atomic
// read-modify-write for it. A close, which is rare, pays instead: a
// process-wide barrier (membarrier) makes every announcement made before it
// visible, so a use either shows in a cell or sees the slot closing. Nested
// uses (a muxwait holding its records) and systems without that barrier
// count in the slot as before.

struct alignas(64) UseCell {
  std::atomic<const void*> object{nullptr};
  std::atomic<std::uint32_t> taken{0};
};

namespace {

constexpr std::size_t kUseCells = 256;
std::array<UseCell, kUseCells> useCells;
std::atomic<int> barrierState{0};  // 0 not yet asked, 1 usable, -1 unavailable

bool barrierUsable() noexcept {
  int state = barrierState.load(std::memory_order_acquire);
  if (state == 0) {
    state = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 ? 1 : -1;
    barrierState.store(state, std::memory_order_release);
  }
  return state > 0;
}

// Trivially destructible on purpose: a thread_local with a destructor has it
// registered on the thread's first use, and that registration allocates,
// which gives every thread a malloc arena of its own. The cell goes back at
// the end of the thread's life instead (giveBackUseCell, from endLife).
struct ThreadCell {
  UseCell* cell = nullptr;
  bool busy = false;
};
constinit thread_local ThreadCell threadCell;

UseCell* announce(const void* object) noexcept {
  ThreadCell& mine = threadCell;
  if (mine.busy || !barrierUsable()) return nullptr;
  if (mine.cell == nullptr) {
    // Only a thread with a record gets a cell: the record's end gives it back.
    if (currentThread() == nullptr) return nullptr;
    for (UseCell& cell : useCells) {
      std::uint32_t free = 0;
      if (cell.taken.compare_exchange_strong(free, 1)) {
        mine.cell = &cell;
        break;
      }
    }
    if (mine.cell == nullptr) return nullptr;
  }
  mine.busy = true;
  mine.cell->object.store(object, std::memory_order_relaxed);
  // The closer's barrier orders this store before the look that follows.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return mine.cell;
}

// Whether any thread announced a use of object. Also true when the barrier
// fails, since absence could not be proven then.
bool announcedAnywhere(const void* object) noexcept {
  if (!barrierUsable()) return false;
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) return true;
  for (const UseCell& cell : useCells) {
    if (cell.object.load(std::memory_order_acquire) == object) return true;
  }
  return false;
}

}  // namespace

void withdraw(UseCell* cell) noexcept {
  cell->object.store(nullptr, std::memory_order_release);
  threadCell.busy = false;
}

void giveBackUseCell() noexcept {
  ThreadCell& mine = threadCell;
  mine.busy = true;  // uses after this point are counted in the slot
  if (mine.cell == nullptr) return;
  mine.cell->object.store(nullptr);
  mine.cell->taken.store(0, std::memory_order_release);
  mine.cell = nullptr;
}

namespace {

// A fork's child has one thread: the cells of the others are free again.
void forgetOtherThreadsCells() noexcept {
  for (UseCell& cell : useCells) {
    if (&cell == threadCell.cell) continue;
    cell.object.store(nullptr);
    cell.taken.store(0);
  }
}

enum SlotState : std::uint32_t { kFree = 0, kLive = 1, kClosing = 2 };

struct Slot {
  // generation << 2 | SlotState; changed only under the table lock.
  std::atomic<std::uint32_t> tag{0};
  // References in use; a close refuses while any exist.
  std::atomic<std::uint32_t> users{0};
  SemKind kind{};  // none until the slot is first used
  void* state = nullptr;
  std::uint32_t opens = 0;  // opens not yet closed; under the table lock
};

std::uint32_t tagOf(std::uint32_t generation, SlotState state) { return generation << 2 | state; }

// All zero until used, so the table is built at compile time and only the
// pages of slots in use ever become resident.
class PrivateTable {
 public:
  constexpr PrivateTable() = default;

  // Fork: the child gets a copy of the table whose handles belong to the
  // parent. The lock is held across the fork so the copy is consistent.
  void beforeFork() { lock_.lock(); }
  void inParentAfterFork() { lock_.unlock(); }
  // In the child (one thread): every slot once used moves to a new
  // generation and the salt changes, so none of the parent's handles finds
  // anything here. The copied states are the child's memory and are given
  // back. Slots never used hold no handle and stay untouched zero pages.
  void inChildAfterFork() {
    for (Slot& slot : slots_) {
      const std::uint32_t tag = slot.tag.load();
      if (tag == 0 && slot.users.load() == 0) continue;
      if ((tag & 3u) != kFree) {
        ::operator delete (slot.state, std::align_val_t{alignof(std::max_align_t)});
        slot.state = nullptr;
        slot.opens = 0;
      }
      slot.users.store(0);
      slot.tag.store(tagOf(((tag >> 2) + 1) % kGenerations, kFree));
    }
    const std::uint32_t parentSalt = salt();
    std::uint32_t childSalt = saltFor(static_cast<std::uint32_t>(getpid()));
    if (childSalt == parentSalt) childSalt = (childSalt + 1) & 0x7Fu;
    salt_.store(kSaltKnown | childSalt, std::memory_order_relaxed);
    lock_.unlock();
  }

  APIRET add(SemKind kind, void* state, HSEM* handle) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (std::uint32_t step = 0; step < kSlots; ++step) {
      const std::uint32_t index = (next_ + step) % kSlots;
      Slot& slot = slots_[index];
      const std::uint32_t tag = slot.tag.load();
      if ((tag & 3u) != kFree) continue;
      slot.kind = kind;
      slot.state = state;
      slot.opens = 1;
      const std::uint32_t generation = tag >> 2;
      slot.tag.store(tagOf(generation, kLive));
      next_ = (index + 1) % kSlots;
      *handle = kPrivateBit | salt() << 24 | generation << 12 | index;
      return NO_ERROR;
    }
    return ERROR_TOO_MANY_HANDLES;
  }

  SemRef find(HSEM handle, const SemKind* kind) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    // Announce the use before looking at the tag: a close that marks the
    // slot first sees the use, or this look sees the close.
    if (UseCell* cell = announce(slot)) {
      if (slot->tag.load() != tagOf(generationOf(handle), kLive) ||
          (kind != nullptr && slot->kind != *kind)) {
        withdraw(cell);
        return ERROR_INVALID_HANDLE;
      }
      return SemRef(slot->kind, slot->state, cell);
    }
    slot->users.fetch_add(1);
    if (slot->tag.load() != tagOf(generationOf(handle), kLive) ||
        (kind != nullptr && slot->kind != *kind)) {
      slot->users.fetch_sub(1);
      return ERROR_INVALID_HANDLE;
    }
    return SemRef(slot->kind, slot->state, false, &slot->users);
  }

  // Another open of a live private semaphore by its handle: one more close
  // is then needed before it goes away.
  APIRET reopen(HSEM handle, SemKind kind) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    const std::lock_guard<std::mutex> hold(lock_);
    if (slot->tag.load() != tagOf(generationOf(handle), kLive) || slot->kind != kind)
      return ERROR_INVALID_HANDLE;
    if (slot->opens == 0xFFFFu) return ERROR_TOO_MANY_OPENS;
    ++slot->opens;
    return NO_ERROR;
  }

  APIRET close(const SemOps& ops, HSEM handle) {
    Slot* slot = slotOf(handle);
    if (slot == nullptr) return ERROR_INVALID_HANDLE;
    const std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t generation = generationOf(handle);
    std::uint32_t live = tagOf(generation, kLive);
    if (slot->kind != ops.kind ||
        !slot->tag.compare_exchange_strong(live, tagOf(generation, kClosing)))
      return ERROR_INVALID_HANDLE;
    if (slot->opens > 1) {
      --slot->opens;
      slot->tag.store(live);
      return NO_ERROR;
    }
    APIRET rc = slot->users.load() != 0 || announcedAnywhere(slot)
                    ? ERROR_SEM_BUSY
                    : ops.closable(slot->state, false);
    if (rc != NO_ERROR) {
      slot->tag.store(tagOf(generation, kLive));
      return rc;
    }
    ops.destroy(slot->state, false);
    ::operator delete (slot->state, std::align_val_t{alignof(std::max_align_t)});
    slot->state = nullptr;
    slot->tag.store(tagOf((generation + 1) % kGenerations, kFree));
    return NO_ERROR;
  }

  static bool isPrivate(HSEM handle) { return (handle & kPrivateBit) != 0; }

 private:
  Slot* slotOf(HSEM handle) {
    if (!isPrivate(handle) || (handle >> 24 & 0x7Fu) != salt()) return nullptr;
    return &slots_[handle & (kSlots - 1)];
  }
  static std::uint32_t generationOf(HSEM handle) { return handle >> 12 & (kGenerations - 1); }
  static std::uint32_t saltFor(std::uint32_t pid) { return (pid * 2654435761u) >> 25; }

  // Mixing the pid spreads neighbouring processes (parent, child) apart.
  // Threads that race to take it first compute the same value.
  std::uint32_t salt() {
    std::uint32_t known = salt_.load(std::memory_order_relaxed);
    if (known == 0) {
      known = kSaltKnown | saltFor(static_cast<std::uint32_t>(getpid()));
      salt_.store(known, std::memory_order_relaxed);
    }
    return known & ~kSaltKnown;
  }

  // Marks salt_ as computed; zero keeps the whole table in zero pages.
  static constexpr std::uint32_t kSaltKnown = 0x100u;

  std::mutex lock_;  // guards slot allocation and closing
  std::uint32_t next_ = 0;
  std::atomic<std::uint32_t> salt_{0};
  std::array<Slot, kSlots> slots_{};
};

// Constant-initialised and trivially destroyed: it lives as long as the
// process, also for threads still running while the process exits.
constinit PrivateTable privateTableInstance;

PrivateTable& privateTable() {
  static const bool forkAware = [] {
    pthread_atfork([] { privateTableInstance.beforeFork(); },
                   [] { privateTableInstance.inParentAfterFork(); },
                   [] {
                     privateTableInstance.inChildAfterFork();
                     forgetOtherThreadsCells();
                   });
    return true;
  }();
  static_cast<void>(forkAware);
  return privateTableInstance;
}

APIRET createPrivate(const SemOps& ops, const void* arg, HSEM* handle) {
  void* state =
      ::operator new (ops.size, std::align_val_t{alignof(std::max_align_t)}, std::nothrow);
  if (state == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memset(state, 0, ops.size);
  APIRET rc = ops.init(state, false, arg);
  if (rc == NO_ERROR) {
    rc = privateTable().add(ops.kind, state, handle);
    if (rc != NO_ERROR) ops.destroy(state, false);
  }
  if (rc != NO_ERROR) ::operator delete (state, std::align_val_t{alignof(std::max_align_t)});
  return rc;
}

void afterFork() { forkEpoch.fetch_add(1); }

}  // namespace

std::atomic<std::uint32_t> forkEpoch{0};

// --- references ---------------------------------------------------------------

SemRef::SemRef(SemRef&& other) noexcept
    : rc_(other.rc_),
      kind_(other.kind_),
      shared_(other.shared_),
      state_(other.state_),
      users_(other.users_),
      cell_(other.cell_) {
  other.users_ = nullptr;
  other.cell_ = nullptr;
  other.rc_ = ERROR_INVALID_HANDLE;
}

SemRef& SemRef::operator=(SemRef&& other) noexcept {
  if (this != &other) {
    drop();
    rc_ = other.rc_;
    kind_ = other.kind_;
    shared_ = other.shared_;
    state_ = other.state_;
    users_ = other.users_;
    cell_ = other.cell_;
    other.users_ = nullptr;
    other.cell_ = nullptr;
    other.rc_ = ERROR_INVALID_HANDLE;
  }
  return *this;
}

SemRef::~SemRef() { drop(); }

void SemRef::drop() noexcept {
  if (users_ != nullptr) users_->fetch_sub(1);
  if (cell_ != nullptr) withdraw(cell_);
  users_ = nullptr;
  cell_ = nullptr;
}

// --- table front ----------------------------------------------------------------

namespace {

bool isSemName(PCSZ name) { return strncasecmp(name, "\\SEM32\\", 7) == 0 && name[7] != '\0'; }

}  // namespace

APIRET createSem(const SemOps& ops, PCSZ name, ULONG flAttr, const void* arg, HSEM* handle) {
  APIRET rc = NO_ERROR;
  if (takeFault(FaultSite::SemaphoreCreate, rc)) return rc;
  if (handle == nullptr || (flAttr & ~DC_SEM_SHARED) != 0) return ERROR_INVALID_PARAMETER;
  if (name != nullptr && !isSemName(name)) return ERROR_INVALID_NAME;
  if (name == nullptr && (flAttr & DC_SEM_SHARED) == 0) return createPrivate(ops, arg, handle);
  return createShared(ops, name, arg, handle);
}

APIRET openSem(const SemOps& ops, PCSZ name, HSEM* handle) {
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  if (name != nullptr) {
    if (!isSemName(name)) return ERROR_INVALID_NAME;
    return openSharedByName(ops, name, handle);
  }
  // A handle that the private table does not know may still be a shared one
  // whose generation reached the private bit.
  if (PrivateTable::isPrivate(*handle)) {
    // Only the creating process finds it; each open needs its own close.
    const APIRET rc = privateTable().reopen(*handle, ops.kind);
    if (rc != ERROR_INVALID_HANDLE) return rc;
  }
  return openSharedByHandle(ops, *handle);
}

APIRET closeSem(const SemOps& ops, HSEM handle) {
  if (PrivateTable::isPrivate(handle)) {
    const APIRET rc = privateTable().close(ops, handle);
    if (rc != ERROR_INVALID_HANDLE) return rc;
  }
  return closeShared(ops, handle);
}

SemRef lookupSem(HSEM handle, const SemKind* kind) {
  if (PrivateTable::isPrivate(handle)) {
    SemRef ref = privateTable().find(handle, kind);
    if (ref) return ref;
  }
  return findShared(handle, kind);
}

// --- bells ----------------------------------------------------------------------

Bell& processBell() noexcept {
  static Bell bell;
  return bell;
}

namespace {

// Threads of this process that listen on the shared bell: private posts
// ring it too while there are any (a private muxwait with shared records).
std::atomic<std::uint32_t> sharedListenersHere{0};

// Rung after the change it announces, which is itself a sequentially
// consistent write (a post's or a release's compare-and-swap): a listener
// that registers later than this look sees that change when it checks its
// records, so nobody listening means there is nothing to ring.
void ring(Bell& bell, bool shared) noexcept {
  if (bell.waiters.load() == 0) return;
  bell.seq.fetch_add(1);
  futexWakeAll(bell.seq, shared);
}

}  // namespace

void ringFor(bool shared) noexcept {
  if (!shared) ring(processBell(), false);
  if (shared || sharedListenersHere.load() != 0) {
    if (Bell* bell = sharedBell()) ring(*bell, true);
  }
}

BellListener::BellListener(bool anyShared) noexcept
    : bell_(anyShared ? sharedBell() : &processBell()), shared_(anyShared) {
  if (bell_ == nullptr) return;
  if (shared_) sharedListenersHere.fetch_add(1);
  bell_->waiters.fetch_add(1);
}

BellListener::~BellListener() {
  if (bell_ == nullptr) return;
  bell_->waiters.fetch_sub(1);
  if (shared_) sharedListenersHere.fetch_sub(1);
}

// --- callers and robust mutexes ---------------------------------------------------

namespace {

std::uint32_t smallThreadId() noexcept {
  PTIB tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  return tib != nullptr && tib->tib_ptib2 != nullptr ? tib->tib_ptib2->tib2_ultid : 0;
}

}  // namespace

constinit thread_local CallerCache callerCache;

void learnCaller() noexcept {
  static const bool registered = (pthread_atfork(nullptr, nullptr, afterFork), true);
  (void)registered;
  CallerCache& cache = callerCache;
  cache.epoch = forkEpoch.load(std::memory_order_relaxed);
  cache.caller.pid = static_cast<std::uint32_t>(getpid());
  cache.caller.ktid = static_cast<std::uint32_t>(syscall(SYS_gettid));
  cache.caller.tid = smallThreadId();
}

int initRobustMutex(pthread_mutex_t& mutex, bool shared) noexcept {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  const int rc = pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

void lockBrief(pthread_mutex_t& mutex) noexcept {
  if (pthread_mutex_lock(&mutex) == EOWNERDEAD) pthread_mutex_consistent(&mutex);
}

}  // namespace platform::detail
