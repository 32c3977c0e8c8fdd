// Handles of semaphores: the per-process table of private semaphores, the
// bells, and what every family shares (callers, robust mutexes, references).
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "futex.h"
#include "platform/dosprocess.h"
#include "platform/faults.h"
#include "semobjects.h"
#include "semshared.h"

namespace platform::detail {
namespace {

// Private handles: bit 31 set, a per-process salt (bits 24-30), a slot
// generation (bits 12-23) and the slot index (bits 0-11). The salt makes a
// handle carried to another process miss there, as a private handle must.
constexpr std::uint32_t kPrivateBit = 0x80000000u;
constexpr std::uint32_t kSlots = 4096;
constexpr std::uint32_t kGenerations = 4096;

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
    APIRET rc = slot->users.load() != 0 ? ERROR_SEM_BUSY : ops.closable(slot->state, false);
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

  // Mixing the pid spreads neighbouring processes (parent, child) apart.
  // Threads that race to take it first compute the same value.
  std::uint32_t salt() {
    std::uint32_t known = salt_.load(std::memory_order_relaxed);
    if (known == 0) {
      known = kSaltKnown | (static_cast<std::uint32_t>(getpid()) * 2654435761u) >> 25;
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

PrivateTable& privateTable() { return privateTableInstance; }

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

// A fork's child is another process: its pid differs from the cached one.
std::atomic<std::uint32_t> forkEpoch{0};
void afterFork() { forkEpoch.fetch_add(1); }

}  // namespace

// --- references ---------------------------------------------------------------

SemRef::SemRef(SemRef&& other) noexcept
    : rc_(other.rc_),
      kind_(other.kind_),
      shared_(other.shared_),
      state_(other.state_),
      users_(other.users_) {
  other.users_ = nullptr;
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
    other.users_ = nullptr;
    other.rc_ = ERROR_INVALID_HANDLE;
  }
  return *this;
}

SemRef::~SemRef() { drop(); }

void SemRef::drop() noexcept {
  if (users_ != nullptr) users_->fetch_sub(1);
  users_ = nullptr;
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

void ring(Bell& bell, bool shared) noexcept {
  bell.seq.fetch_add(1);
  if (bell.waiters.load() != 0) futexWakeAll(bell.seq, shared);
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

const Caller& caller() noexcept {
  static const bool registered = (pthread_atfork(nullptr, nullptr, afterFork), true);
  (void)registered;
  thread_local Caller self{};
  thread_local std::uint32_t epoch = ~0u;
  if (epoch != forkEpoch.load(std::memory_order_relaxed)) {
    epoch = forkEpoch.load(std::memory_order_relaxed);
    self.pid = static_cast<std::uint32_t>(getpid());
    self.ktid = static_cast<std::uint32_t>(syscall(SYS_gettid));
  }
  return self;
}

std::uint32_t callerTid() noexcept {
  PTIB tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  return tib != nullptr && tib->tib_ptib2 != nullptr ? tib->tib_ptib2->tib2_ultid : 0;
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
