// Mutex semaphores: an owner word for ownership, our own recursion count.
//
// The word holds the owner's kernel thread id; a request that finds it 0
// takes it with one compare-and-swap, and a release with nobody waiting
// gives it back with another. A blocked requester marks the word
// (kMutexWaiters) and sleeps on it, so a release knows whether to wake
// anyone; a kill's signal interrupts that sleep. An owner that dies releases
// nothing, so a requester that finds the word taken asks the system whether
// the owner thread still exists, and sleepers ask again after every
// kOwnerDeathSliceMs: that slice bounds how late a death is noticed, and
// costs nothing while no one waits.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/futex.h"
#include "internal/killable.h"
#include "semaphores/sem_objects.h"

namespace platform::detail {
namespace {

constexpr ULONG kOwnerDeathSliceMs = 20;
constexpr std::uint32_t kMaxRequests = 0xFFFFu;

std::uint32_t ownerOf(std::uint32_t word) { return word & ~kMutexWaiters; }

void becomeOwner(MutexState& state) {
  state.ownerPid.store(caller().pid, std::memory_order_relaxed);
  state.ownerTid.store(callerTid(), std::memory_order_relaxed);
  state.count.store(1, std::memory_order_relaxed);
}

bool ownedByCaller(const MutexState& state) {
  // Only this thread can have stored its own id there, and it is alive.
  return ownerOf(state.word.load(std::memory_order_relaxed)) == caller().ktid &&
         state.count.load(std::memory_order_relaxed) != 0;
}

// Whether the thread that holds the word has ended. A thread that ended
// leaves no task behind, except a process's first thread, which stays a
// zombie until the process is reaped or while other threads run on.
bool ownerGone(std::uint32_t word) {
  const auto ktid = static_cast<pid_t>(ownerOf(word));
  if (ktid == 0) return false;
  if (kill(ktid, 0) != 0) return errno == ESRCH;
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(ktid));
  std::FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) return true;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  if (!read) return true;
  const char* close = std::strrchr(line, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

APIRET initMutex(void* raw, bool, const void* arg) {
  auto* state = new (raw) MutexState;
  if (*static_cast<const BOOL32*>(arg) != 0) {
    state->word.store(caller().ktid);
    becomeOwner(*state);
  }
  return NO_ERROR;
}

// This process may not close a mutex it owns or that one of its threads
// waits for (another process's waiters keep their own open).
APIRET mutexClosable(void* raw, bool) {
  const auto& state = *static_cast<MutexState*>(raw);
  if (state.count.load(std::memory_order_relaxed) != 0 &&
      state.ownerPid.load(std::memory_order_relaxed) == caller().pid)
    return ERROR_SEM_BUSY;
  return NO_ERROR;
}

void destroyMutex(void* raw, bool) { static_cast<MutexState*>(raw)->~MutexState(); }

constexpr SemOps kMutexOps{SemKind::Mutex, sizeof(MutexState), initMutex, mutexClosable,
                           destroyMutex};

// The uncontended case: a free word becomes ours.
bool takeFree(MutexState& state, std::uint32_t mark) {
  std::uint32_t free = 0;
  if (!state.word.compare_exchange_strong(free, caller().ktid | mark)) return false;
  becomeOwner(state);
  return true;
}

// Takes the word when it is free, or (probe) when its owner has ended. mark
// keeps the waiters' flag for those who may still sleep.
APIRET takeOver(MutexState& state, std::uint32_t seen, std::uint32_t mark, bool probe) {
  if (seen == 0) return takeFree(state, mark) ? NO_ERROR : ERROR_TIMEOUT;
  if (!probe || !ownerGone(seen)) return ERROR_TIMEOUT;
  if (!state.word.compare_exchange_strong(seen, caller().ktid | mark)) return ERROR_TIMEOUT;
  becomeOwner(state);
  return ERROR_SEM_OWNER_DIED;
}

APIRET request(MutexState& state, ULONG ms, bool shared) {
  if (takeFree(state, 0)) return NO_ERROR;
  if (ms == SEM_IMMEDIATE_RETURN) return mutexTryRequest(state);
  if (ownedByCaller(state)) return mutexTryRequest(state);
  const Deadline deadline = Deadline::after(ms);
  const KillableWait killable;
  // The owner is asked after if it still exists only when a slice passed
  // without a release: a busy mutex costs no system calls beyond the sleep.
  bool probe = false;
  // Most holds are short: the first time round, the word is watched for a
  // moment before the waiters' mark goes on, and a release within it costs
  // neither side a system call.
  bool watched = false;
  bool slept = false;
  for (;;) {
    killPoint();
    std::uint32_t seen = state.word.load();
    // Once this thread has slept, the word it takes carries the waiters'
    // mark, so that others who slept with it are woken by its release; any
    // thread marks the word itself before it sleeps.
    const APIRET rc = takeOver(state, seen, slept ? kMutexWaiters : 0, probe);
    if (rc != ERROR_TIMEOUT) return rc;
    if (deadline.passed()) return ERROR_TIMEOUT;
    seen = state.word.load();
    if (seen == 0) continue;
    if (!watched) {
      watched = true;
      if ((seen & kMutexWaiters) == 0 && watchWhileUnchanged(state.word, seen)) continue;
    }
    if ((seen & kMutexWaiters) == 0 &&
        !state.word.compare_exchange_strong(seen, seen | kMutexWaiters))
      continue;
    slept = true;
    probe = futexWait(state.word, seen | kMutexWaiters, deadline.cappedAfter(kOwnerDeathSliceMs),
                      shared) == FutexWait::TimedOut;
  }
}

}  // namespace

APIRET mutexTryRequest(MutexState& state) noexcept {
  if (ownedByCaller(state)) {
    const std::uint32_t count = state.count.load(std::memory_order_relaxed);
    if (count == kMaxRequests) return ERROR_TOO_MANY_SEM_REQUESTS;
    state.count.store(count + 1, std::memory_order_relaxed);
    return NO_ERROR;
  }
  const std::uint32_t seen = state.word.load();
  return takeOver(state, seen, seen & kMutexWaiters, true);
}

APIRET mutexRelease(MutexState& state, bool shared, bool ringBell) noexcept {
  if (!ownedByCaller(state)) return ERROR_NOT_OWNER;
  const std::uint32_t count = state.count.load(std::memory_order_relaxed);
  if (count > 1) {
    state.count.store(count - 1, std::memory_order_relaxed);
    return NO_ERROR;
  }
  state.count.store(0, std::memory_order_relaxed);
  state.ownerTid.store(0, std::memory_order_relaxed);
  state.ownerPid.store(0, std::memory_order_relaxed);
  std::uint32_t mine = caller().ktid;
  if (!state.word.compare_exchange_strong(mine, 0)) {
    state.word.store(0);  // marked: someone may sleep on the word
    futexWakeAll(state.word, shared);
  }
  if (ringBell) ringFor(shared);
  return NO_ERROR;
}

}  // namespace platform::detail

using platform::detail::kMutexOps;
using platform::detail::lookupSem;
using platform::detail::MutexState;
using platform::detail::SemKind;

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG flAttr, BOOL32 initiallyOwned) {
  return platform::detail::createSem(kMutexOps, name, flAttr, &initiallyOwned, phmtx);
}

APIRET DosOpenMutexSem(PCSZ name, PHMTX phmtx) {
  return platform::detail::openSem(kMutexOps, name, phmtx);
}

APIRET DosCloseMutexSem(HMTX hmtx) { return platform::detail::closeSem(kMutexOps, hmtx); }

APIRET DosRequestMutexSem(HMTX hmtx, ULONG ms) {
  const auto ref = lookupSem(hmtx, SemKind::Mutex);
  if (!ref) return ref.rc();
  return platform::detail::request(ref.state<MutexState>(), ms, ref.shared());
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
  const auto ref = lookupSem(hmtx, SemKind::Mutex);
  if (!ref) return ref.rc();
  return platform::detail::mutexRelease(ref.state<MutexState>(), ref.shared());
}

APIRET DosQueryMutexSem(HMTX hmtx, PPID ppid, PTID ptid, PULONG requestCount) {
  if (requestCount == nullptr) return ERROR_INVALID_PARAMETER;
  const auto ref = lookupSem(hmtx, SemKind::Mutex);
  if (!ref) return ref.rc();
  const MutexState& state = ref.state<MutexState>();
  const ULONG count = state.count.load(std::memory_order_relaxed);
  if (ppid != nullptr) *ppid = count != 0 ? state.ownerPid.load(std::memory_order_relaxed) : 0;
  if (ptid != nullptr) *ptid = count != 0 ? state.ownerTid.load(std::memory_order_relaxed) : 0;
  *requestCount = count;
  return NO_ERROR;
}
