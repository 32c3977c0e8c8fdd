// Mutex semaphores: an owner word for ownership, our own recursion count.
//
// The word holds the owner's kernel thread id (on top of the mutex's
// `unowned` value); a request that finds it unowned takes it with one
// compare-and-swap, and a release with nobody waiting gives it back with
// another. For a private mutex that is all the uncontended calls touch: the
// word itself tells whether the handle still names it (private_table.h). A
// blocked requester marks the word (kMutexWaiters) and sleeps on it, so a
// release knows whether to wake anyone; a kill's signal interrupts that
// sleep. An owner that dies releases nothing, so a requester that finds the
// word taken asks the system whether the owner thread still exists, and
// sleepers ask again after every kOwnerDeathSliceMs: that slice bounds how
// late a death is noticed, and costs nothing while no one waits.
#include <signal.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/futex.h"
#include "internal/killable.h"
#include "semaphores/private_table.h"
#include "semaphores/sem_objects.h"

namespace platform::detail {
namespace {

constexpr ULONG kOwnerDeathSliceMs = 20;
constexpr std::uint32_t kMaxRequests = 0xFFFFu;

std::uint32_t ownerOf(std::uint32_t word) { return word & kMutexOwnerMask; }

// Replaces expected by desired (else expected receives the word). For a
// private mutex, a process that has never had a second thread needs no
// locked instruction for it, as glibc's own locks know: no other thread can
// come between, and one only comes by this thread creating it.
inline bool swapWord(std::atomic<std::uint32_t>& word, std::uint32_t& expected,
                     std::uint32_t desired, bool shared) noexcept {
  if (!shared && __libc_single_threaded != 0) {
    const std::uint32_t seen = word.load(std::memory_order_relaxed);
    if (seen != expected) {
      expected = seen;
      return false;
    }
    word.store(desired, std::memory_order_relaxed);
    return true;
  }
  return word.compare_exchange_strong(expected, desired);
}

// The word as the calling thread holds it (without the waiters' mark).
std::uint32_t heldByCaller(const MutexState& state) { return state.unowned | caller().ktid; }

void becomeOwner(MutexState& state, const Caller& me = caller()) {
  state.ownerPid.store(me.pid, std::memory_order_relaxed);
  state.ownerTid.store(me.tid, std::memory_order_relaxed);
  state.count.store(1, std::memory_order_relaxed);
}

bool ownedByCaller(const MutexState& state) {
  // Only this thread can have stored its own id there, and it is alive.
  return (state.word.load(std::memory_order_relaxed) & ~kMutexWaiters) == heldByCaller(state) &&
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

// Private states live in their slot (constructed once); shared ones in a
// fresh payload. `unowned` comes from the slot's generation, 0 when shared.
APIRET initMutex(void* raw, bool shared, const void* arg) {
  auto* state = shared ? new (raw) MutexState : static_cast<MutexState*>(raw);
  state->count.store(0, std::memory_order_relaxed);
  state->ownerPid.store(0, std::memory_order_relaxed);
  state->ownerTid.store(0, std::memory_order_relaxed);
  if (*static_cast<const BOOL32*>(arg) != 0) {
    state->word.store(heldByCaller(*state));
    becomeOwner(*state);
  } else {
    state->word.store(state->unowned);
  }
  return NO_ERROR;
}

// This process may not close a mutex it owns (another process's waiters
// keep their own open). A private mutex is closable only while its word is
// unowned, and the word moves to the next generation in the same step, so a
// request that looked the handle up before can no longer take it.
APIRET mutexClosable(void* raw, bool shared) {
  auto& state = *static_cast<MutexState*>(raw);
  if (!shared) {
    std::uint32_t unowned = state.unowned;
    const std::uint32_t next = unownedWord((unowned >> kMutexGenerationShift) + 1);
    if (!state.word.compare_exchange_strong(unowned, next)) return ERROR_SEM_BUSY;
    state.unowned = next;
    return NO_ERROR;
  }
  if (state.count.load(std::memory_order_relaxed) != 0 &&
      state.ownerPid.load(std::memory_order_relaxed) == caller().pid)
    return ERROR_SEM_BUSY;
  return NO_ERROR;
}

void destroyMutex(void* raw, bool shared) {
  if (shared) static_cast<MutexState*>(raw)->~MutexState();
}

constexpr SemOps kMutexOps{SemKind::Mutex, initMutex, mutexClosable, destroyMutex};

// The uncontended case: an unowned word becomes ours.
bool takeFree(MutexState& state, std::uint32_t mark) {
  std::uint32_t unowned = state.unowned;
  if (!state.word.compare_exchange_strong(unowned, heldByCaller(state) | mark)) return false;
  becomeOwner(state);
  return true;
}

// Takes the word when it is unowned, or (probe) when its owner has ended.
// mark keeps the waiters' flag for those who may still sleep.
APIRET takeOver(MutexState& state, std::uint32_t seen, std::uint32_t mark, bool probe) {
  if (seen == state.unowned) return takeFree(state, mark) ? NO_ERROR : ERROR_TIMEOUT;
  if (!probe || !ownerGone(seen)) return ERROR_TIMEOUT;
  if (!state.word.compare_exchange_strong(seen, heldByCaller(state) | mark)) return ERROR_TIMEOUT;
  becomeOwner(state);
  return ERROR_SEM_OWNER_DIED;
}

APIRET addRequest(MutexState& state) {
  const std::uint32_t count = state.count.load(std::memory_order_relaxed);
  if (count == kMaxRequests) return ERROR_TOO_MANY_SEM_REQUESTS;
  state.count.store(count + 1, std::memory_order_relaxed);
  return NO_ERROR;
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
    if (seen == state.unowned) continue;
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

// A release found the waiters' mark: free the word and wake the sleepers.
[[gnu::noinline]] void freeMarked(MutexState& state, bool shared) noexcept {
  state.word.store(state.unowned);
  futexWakeAll(state.word, shared);
}

// The caller owns the mutex (checked; `mine` is its word): one request
// fewer, or free it.
inline APIRET releaseOwned(MutexState& state, std::uint32_t mine, bool shared,
                           bool ringBell) noexcept {
  const std::uint32_t count = state.count.load(std::memory_order_relaxed);
  if (count > 1) {
    state.count.store(count - 1, std::memory_order_relaxed);
    return NO_ERROR;
  }
  // The owner fields count only while count is not 0; the next owner sets them.
  state.count.store(0, std::memory_order_relaxed);
  if (!swapWord(state.word, mine, state.unowned, shared)) freeMarked(state, shared);
  if (ringBell) ringFor(shared);
  return NO_ERROR;
}

}  // namespace

APIRET mutexTryRequest(MutexState& state) noexcept {
  if (ownedByCaller(state)) return addRequest(state);
  const std::uint32_t seen = state.word.load();
  return takeOver(state, seen, seen & kMutexWaiters, true);
}

APIRET mutexRelease(MutexState& state, bool shared, bool ringBell) noexcept {
  if (!ownedByCaller(state)) return ERROR_NOT_OWNER;
  return releaseOwned(state, heldByCaller(state), shared, ringBell);
}

// The counted paths: everything the uncontended calls on a private mutex
// leave to them. Kept out of line so that those calls stay short; not
// noexcept, since a kill unwinds out of the wait.
[[gnu::noinline]] APIRET requestCounted(HMTX hmtx, ULONG ms) {
  const auto ref = lookupSem(hmtx, SemKind::Mutex);
  if (!ref) return ref.rc();
  return request(ref.state<MutexState>(), ms, ref.shared());
}

[[gnu::noinline]] APIRET releaseCounted(HMTX hmtx) {
  const auto ref = lookupSem(hmtx, SemKind::Mutex);
  if (!ref) return ref.rc();
  return mutexRelease(ref.state<MutexState>(), ref.shared());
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

// The uncontended calls on a private mutex hold no counted reference: the
// word alone decides (private_table.h).
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ms) {
  using namespace platform::detail;
  if (MutexState* state = privateTableInstance.mutexOf(hmtx)) {
    const std::uint32_t unowned = unownedWord(PrivateTable::generationOf(hmtx));
    const Caller& me = caller();
    const std::uint32_t mine = unowned | me.ktid;
    std::uint32_t seen = unowned;
    if (swapWord(state->word, seen, mine, false)) {
      becomeOwner(*state, me);
      return NO_ERROR;
    }
    // Owned by the caller: no close can complete meanwhile.
    if ((seen & ~kMutexWaiters) == mine && state->count.load(std::memory_order_relaxed) != 0)
      return addRequest(*state);
  }
  return requestCounted(hmtx, ms);
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
  using namespace platform::detail;
  if (MutexState* state = privateTableInstance.mutexOf(hmtx)) {
    const std::uint32_t unowned = unownedWord(PrivateTable::generationOf(hmtx));
    const std::uint32_t mine = unowned | caller().ktid;
    if ((state->word.load(std::memory_order_relaxed) & ~kMutexWaiters) == mine &&
        state->count.load(std::memory_order_relaxed) != 0)
      return releaseOwned(*state, mine, false, true);
  }
  return releaseCounted(hmtx);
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
