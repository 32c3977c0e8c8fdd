// Mutex semaphores: a robust mutex for ownership, our own recursion count.
//
// A blocked requester sleeps on the `releases` futex word (so a kill's
// signal interrupts it, which a blocking pthread lock would swallow), and
// tries the robust mutex again after every release. An owner that dies
// releases nothing: the kernel only marks the robust mutex, so sleepers also
// try again after each kOwnerDeathSliceMs; that slice bounds how late a
// death is noticed, and costs nothing while no one waits.
#include <cerrno>

#include "internal/futex.h"
#include "internal/killable.h"
#include "semaphores/sem_objects.h"

namespace platform::detail {
namespace {

constexpr ULONG kOwnerDeathSliceMs = 20;
constexpr std::uint32_t kMaxRequests = 0xFFFFu;

void becomeOwner(MutexState& state) {
  const Caller& self = caller();
  state.ownerPid.store(self.pid, std::memory_order_relaxed);
  state.ownerTid.store(callerTid(), std::memory_order_relaxed);
  state.ownerKtid.store(self.ktid, std::memory_order_relaxed);
  state.count.store(1, std::memory_order_relaxed);
}

bool ownedByCaller(const MutexState& state) {
  const Caller& self = caller();
  // Only this thread can have stored its own ids there, and it is alive.
  return state.ownerKtid.load(std::memory_order_relaxed) == self.ktid &&
         state.ownerPid.load(std::memory_order_relaxed) == self.pid &&
         state.count.load(std::memory_order_relaxed) != 0;
}

APIRET initMutex(void* raw, bool shared, const void* arg) {
  auto* state = new (raw) MutexState;
  if (initRobustMutex(state->lock, shared) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (*static_cast<const BOOL32*>(arg) != 0) {
    pthread_mutex_lock(&state->lock);
    becomeOwner(*state);
  }
  return NO_ERROR;
}

// This process may not close a mutex it owns or that one of its threads
// waits for (another process's waiters keep their own open).
APIRET mutexClosable(void* raw, bool) {
  const auto& state = *static_cast<MutexState*>(raw);
  const Caller& self = caller();
  if (state.count.load(std::memory_order_relaxed) != 0 &&
      state.ownerPid.load(std::memory_order_relaxed) == self.pid)
    return ERROR_SEM_BUSY;
  return NO_ERROR;
}

void destroyMutex(void* raw, bool) {
  auto* state = static_cast<MutexState*>(raw);
  pthread_mutex_destroy(&state->lock);
  state->~MutexState();
}

constexpr SemOps kMutexOps{SemKind::Mutex, sizeof(MutexState), initMutex, mutexClosable,
                           destroyMutex};

APIRET request(MutexState& state, ULONG ms, bool shared) {
  APIRET rc = mutexTryRequest(state);
  if (rc != ERROR_TIMEOUT || ms == SEM_IMMEDIATE_RETURN) return rc;
  const Deadline deadline = Deadline::after(ms);
  state.waiters.fetch_add(1);
  const KillableWait killable;
  struct Leave {
    MutexState& state;
    ~Leave() { state.waiters.fetch_sub(1); }
  } leave{state};
  for (;;) {
    killPoint();
    // Read the release count before trying: a release after the try changes
    // it, so the sleep below cannot miss that release.
    const std::uint32_t seen = state.releases.load();
    rc = mutexTryRequest(state);
    if (rc != ERROR_TIMEOUT) return rc;
    if (deadline.passed()) return ERROR_TIMEOUT;
    futexWait(state.releases, seen, deadline.cappedAfter(kOwnerDeathSliceMs), shared);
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
  const int rc = pthread_mutex_trylock(&state.lock);
  if (rc == 0) {
    becomeOwner(state);
    return NO_ERROR;
  }
  if (rc == EOWNERDEAD) {
    // The owner died holding it: ours now, made usable again.
    pthread_mutex_consistent(&state.lock);
    becomeOwner(state);
    return ERROR_SEM_OWNER_DIED;
  }
  return ERROR_TIMEOUT;
}

APIRET mutexRelease(MutexState& state, bool shared, bool ringBell) noexcept {
  if (!ownedByCaller(state)) return ERROR_NOT_OWNER;
  const std::uint32_t count = state.count.load(std::memory_order_relaxed);
  if (count > 1) {
    state.count.store(count - 1, std::memory_order_relaxed);
    return NO_ERROR;
  }
  state.count.store(0, std::memory_order_relaxed);
  state.ownerKtid.store(0, std::memory_order_relaxed);
  state.ownerTid.store(0, std::memory_order_relaxed);
  state.ownerPid.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&state.lock);
  state.releases.fetch_add(1);
  if (state.waiters.load() != 0) futexWakeAll(state.releases, shared);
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
