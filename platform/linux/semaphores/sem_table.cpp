// Handles of semaphores: the per-process table of private semaphores, the
// bells, and what every family shares (callers, references).
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "internal/futex.h"
#include "platform/dosprocess.h"
#include "platform/faults.h"
#include "semaphores/private_table.h"
#include "semaphores/sem_objects.h"
#include "semaphores/sem_shared.h"

namespace platform::detail {

// --- the private table ------------------------------------------------------------

constinit PrivateTable privateTableInstance;

PrivateTable& privateTable() noexcept {
  static const bool forkAware = [] {
    pthread_atfork([] { privateTableInstance.beforeFork(); },
                   [] { privateTableInstance.inParentAfterFork(); },
                   [] { privateTableInstance.inChildAfterFork(); });
    return true;
  }();
  static_cast<void>(forkAware);
  return privateTableInstance;
}

// Mixing the pid spreads neighbouring processes (parent, child) apart.
// Threads that race to learn it first compute the same value.
std::uint32_t PrivateTable::learnSalt() noexcept {
  const std::uint32_t known = kSaltKnown | saltFor(static_cast<std::uint32_t>(getpid()));
  salt_.store(known, std::memory_order_relaxed);
  return known & ~kSaltKnown;
}

namespace {

void freeMuxWait(PrivateSlot& slot) noexcept {
  ::operator delete(slot.muxWait);
  slot.muxWait = nullptr;
}

}  // namespace

void* PrivateTable::stateOf(PrivateSlot& slot, SemKind kind) noexcept {
  switch (kind) {
    case SemKind::Event:
      return &slot.event;
    case SemKind::Mutex:
      return &slot.mutex;
    case SemKind::MuxWait:
      break;
  }
  return slot.muxWait;
}

APIRET PrivateTable::add(const SemOps& ops, const void* arg, HSEM* handle) noexcept {
  const std::lock_guard<std::mutex> hold(lock_);
  for (std::uint32_t step = 0; step < kPrivateSlots; ++step) {
    const std::uint32_t index = (next_ + step) % kPrivateSlots;
    PrivateSlot& slot = slots_[index];
    const std::uint32_t tag = slot.tag.load(std::memory_order_relaxed);
    if ((tag & 3u) != kSlotFree) continue;
    const std::uint32_t generation = tag >> 4;
    if (ops.kind == SemKind::MuxWait) {
      slot.muxWait = static_cast<MuxWaitState*>(::operator new(sizeof(MuxWaitState), std::nothrow));
      if (slot.muxWait == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    }
    slot.mutex.unowned = unownedWord(generation);
    const APIRET rc = ops.init(stateOf(slot, ops.kind), false, arg);
    if (rc != NO_ERROR) {
      freeMuxWait(slot);
      return rc;
    }
    slot.opens = 1;
    slot.tag.store(slotTag(generation, ops.kind, kSlotLive), std::memory_order_release);
    next_ = (index + 1) % kPrivateSlots;
    *handle = kPrivateBit | salt() << 24 | generation << 12 | index;
    return NO_ERROR;
  }
  return ERROR_TOO_MANY_HANDLES;
}

SemRef PrivateTable::find(HSEM handle, const SemKind* kind) noexcept {
  PrivateSlot* slot = slotOf(handle);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  // Counted first, then checked: a close that marks the slot first sees
  // this use, or this look sees the mark.
  slot->users.fetch_add(1);
  const std::uint32_t tag = slot->tag.load();
  const auto found = static_cast<SemKind>(tag >> 2 & 3u);
  if ((tag & 3u) != kSlotLive || tag >> 4 != generationOf(handle) ||
      (kind != nullptr && found != *kind)) {
    slot->users.fetch_sub(1);
    return ERROR_INVALID_HANDLE;
  }
  return SemRef(found, stateOf(*slot, found), false, &slot->users);
}

APIRET PrivateTable::reopen(HSEM handle, SemKind kind) noexcept {
  PrivateSlot* slot = slotOf(handle);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  const std::lock_guard<std::mutex> hold(lock_);
  if (slot->tag.load() != slotTag(generationOf(handle), kind, kSlotLive))
    return ERROR_INVALID_HANDLE;
  if (slot->opens == 0xFFFFu) return ERROR_TOO_MANY_OPENS;
  ++slot->opens;
  return NO_ERROR;
}

APIRET PrivateTable::close(const SemOps& ops, HSEM handle) noexcept {
  PrivateSlot* slot = slotOf(handle);
  if (slot == nullptr) return ERROR_INVALID_HANDLE;
  const std::lock_guard<std::mutex> hold(lock_);
  const std::uint32_t generation = generationOf(handle);
  std::uint32_t live = slotTag(generation, ops.kind, kSlotLive);
  if (!slot->tag.compare_exchange_strong(live, slotTag(generation, ops.kind, kSlotClosing)))
    return ERROR_INVALID_HANDLE;
  if (slot->opens > 1) {
    --slot->opens;
    slot->tag.store(live);
    return NO_ERROR;
  }
  // Marked first, then looked at: a reference taken from now on sees the mark.
  void* state = stateOf(*slot, ops.kind);
  const APIRET rc = slot->users.load() != 0 ? ERROR_SEM_BUSY : ops.closable(state, false);
  if (rc != NO_ERROR) {
    slot->tag.store(live);
    return rc;
  }
  ops.destroy(state, false);
  freeMuxWait(*slot);
  slot->opens = 0;
  const std::uint32_t next = (generation + 1) % kPrivateGenerations;
  slot->tag.store(slotTag(next, ops.kind, kSlotFree), std::memory_order_release);
  return NO_ERROR;
}

// In the child (one thread): every slot once used moves to a new generation
// and the salt changes, so none of the parent's handles finds anything here.
// A mutex the parent's threads held is free in the child. Slots never used
// hold no handle and stay untouched zero pages.
void PrivateTable::inChildAfterFork() noexcept {
  for (PrivateSlot& slot : slots_) {
    const std::uint32_t tag = slot.tag.load();
    if (tag == 0 && slot.users.load() == 0) continue;
    freeMuxWait(slot);  // the copy of the parent's
    slot.opens = 0;
    slot.users.store(0);
    const std::uint32_t next = ((tag >> 4) + 1) % kPrivateGenerations;
    slot.mutex.unowned = unownedWord(next);
    slot.mutex.word.store(slot.mutex.unowned);
    slot.mutex.count.store(0);
    slot.mutex.ownerPid.store(0);
    slot.mutex.ownerTid.store(0);
    slot.event.word.store(0);
    slot.tag.store(slotTag(next, static_cast<SemKind>(tag >> 2 & 3u), kSlotFree));
  }
  const std::uint32_t parentSalt = salt();
  std::uint32_t childSalt = saltFor(static_cast<std::uint32_t>(getpid()));
  if (childSalt == parentSalt) childSalt = (childSalt + 1) & 0x7Fu;
  salt_.store(kSaltKnown | childSalt, std::memory_order_relaxed);
  lock_.unlock();
}

namespace {

void afterFork() { forkEpoch.fetch_add(1); }

}  // namespace

std::atomic<std::uint32_t> forkEpoch{0};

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
  if (name == nullptr && (flAttr & DC_SEM_SHARED) == 0) return privateTable().add(ops, arg, handle);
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

constinit Bell processBellInstance;
constinit std::atomic<std::uint32_t> sharedListenersHere{0};

Bell& processBell() noexcept { return processBellInstance; }

namespace {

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

void ringSlow(bool shared) noexcept {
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

// --- callers ------------------------------------------------------------------------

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

}  // namespace platform::detail
