// Threads: creation behind a start gate, suspend and resume, kill, wait for
// the end, priorities.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "internal/killable.h"
#include "internal/parking.h"
#include "internal/thread_table.h"
#include "platform/dosprocess.h"
#include "platform/faults.h"

using platform::detail::ThreadRecord;
namespace detail = platform::detail;

namespace {

// A kill or a suspend that the target does not honour within this time fails.
constexpr std::uint64_t kHonourMs = 2000;
constexpr long kRetryNs = 10'000'000;  // re-signal period while waiting

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Callers size stacks for their own frames only (16 KB by default), but the
// C runtime needs more underneath: the first localtime_r reads the zone file,
// stdio formats on the stack, and sanitizer builds enlarge every frame. So
// every thread gets this headroom on top of what was asked. Untouched stack
// pages cost address space only.
constexpr std::size_t kRuntimeHeadroom = kSanitized ? 256 * 1024 : 64 * 1024;
constexpr std::size_t kPage = 4096;

std::size_t stackBytes(ULONG asked) {
  const std::size_t rounded = (static_cast<std::size_t>(asked) + kPage - 1) / kPage * kPage;
  return rounded + kRuntimeHeadroom;
}

// Marks the end of the thread's life as the last thing the thread does with
// its record, also when a kill unwinds the stack.
struct EndOfLife {
  ThreadRecord& record;
  ~EndOfLife() { detail::endLife(record); }
};

void* threadMain(void* argument) {
  ThreadRecord& self = *static_cast<ThreadRecord*>(argument);
  detail::attachCaller(self);
  const EndOfLife end{self};
  if (detail::passStartGate(self)) detail::runKillable(self);
  return nullptr;
}

timespec retryPeriod() { return timespec{0, kRetryNs}; }

bool isAlive(const ThreadRecord& record, std::uint32_t life) {
  return (life & 1u) != 0 && record.life.load() == life;
}

// A thread created here, living, and not the caller.
ThreadRecord* otherOwnThread(TID tid, std::uint32_t& life) {
  ThreadRecord* record = detail::threadById(tid);
  if (record == nullptr || !record->ours || record == detail::currentThreadIfKnown()) {
    return nullptr;
  }
  life = record->life.load();
  return (life & 1u) != 0 ? record : nullptr;
}

// Waits for the thread to park; false when it did not within the bound.
// The park signal is sent again on every round: a sanitizer runtime may hold
// a signal back or lose it, and the handler parks only while the suspend is
// still asked for, so a late extra one does nothing.
bool awaitParked(ThreadRecord& record, std::uint32_t life) {
  const std::uint64_t deadline = detail::monotonicMs() + kHonourMs;
  while (record.parked.load() == 0 && isAlive(record, life)) {
    const std::uint32_t seen = detail::parkedChangeCount();
    if (record.parked.load() != 0) break;
    if (detail::monotonicMs() >= deadline) return false;
    detail::waitParkedChange(seen, 10);
    if (record.parked.load() == 0) detail::sendPark(record.kernelTid.load());
  }
  return true;
}

// Waits for the end of the life, interrupting the thread's waits meanwhile.
bool awaitEnd(ThreadRecord& record, std::uint32_t life, std::uint64_t deadline) {
  while (record.life.load() == life) {
    if (record.waitDepth.load() != 0 && record.kill.load() == detail::kKillRequested) {
      detail::sendWake(record.kernelTid.load());
    }
    const timespec period = retryPeriod();
    detail::futexWait(record.life, life, &period);
    if (record.life.load() != life) break;
    if (detail::monotonicMs() >= deadline) return false;
  }
  return true;
}

int niceFor(ULONG priorityClass, ULONG level) {
  const int step = static_cast<int>(level) / 8;
  switch (priorityClass) {
    case PRTYC_IDLETIME:
      return 19 - step;
    case PRTYC_TIMECRITICAL:
      return -10 - step;
    case PRTYC_FOREGROUNDSERVER:
      return -4 - step;
    default:
      return -step;
  }
}

void applyPriority(ThreadRecord& record, ULONG priorityClass, LONG delta) {
  const ULONG word = record.priority.load();
  const ULONG newClass = priorityClass != PRTYC_NOCHANGE ? priorityClass : (word >> 8) & 0xFFu;
  const LONG level = std::clamp(static_cast<LONG>(word & 0x1Fu) + delta, LONG{0}, LONG{31});
  const ULONG newWord = (newClass << 8) | static_cast<ULONG>(level);
  record.priority.store(newWord);
  __atomic_store_n(&record.tib2.tib2_ulpri, newWord, __ATOMIC_RELAXED);
  const pid_t kernelTid = record.kernelTid.load();
  // Best effort: raising priority needs privileges a normal user lacks.
  if (kernelTid != 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(kernelTid),
                niceFor(newClass, static_cast<ULONG>(level)));
  }
}

}  // namespace

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, std::uintptr_t param, ULONG flags, ULONG cbStack) {
  if (ptid == nullptr || pfn == nullptr || (flags & ~(CREATE_SUSPENDED | STACK_COMMITTED)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  APIRET rc = NO_ERROR;
  if (platform::takeFault(platform::FaultSite::ThreadCreate, rc)) return rc;
  detail::ensureSignals();
  const ThreadRecord* creator = detail::currentThread();
  ThreadRecord* record = detail::reserveThread();
  if (record == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  record->ours = true;
  record->entry = pfn;
  record->param = param;
  record->priority.store(creator != nullptr ? creator->priority.load() : 0x0200u);
  record->suspendRequested.store((flags & CREATE_SUSPENDED) != 0 ? 1 : 0);
  detail::beginLife(*record);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, stackBytes(cbStack));
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, threadMain, record);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    detail::endLife(*record);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *ptid = detail::idOf(*record);
  return NO_ERROR;
}

APIRET DosSuspendThread(TID tid) {
  std::uint32_t life = 0;
  ThreadRecord* record = otherOwnThread(tid, life);
  if (record == nullptr) return ERROR_INVALID_THREADID;
  detail::ensureSignals();
  if (record->suspendRequested.exchange(1) != 0) return NO_ERROR;
  // Not yet attached: the thread will stop at its start gate before any of
  // its own code runs.
  const pid_t kernelTid = record->kernelTid.load();
  if (kernelTid == 0) return NO_ERROR;
  detail::sendPark(kernelTid);
  if (awaitParked(*record, life)) return NO_ERROR;
  record->suspendRequested.store(0);
  detail::wakeParked();
  return ERROR_BUSY;
}

APIRET DosResumeThread(TID tid) {
  ThreadRecord* record = detail::threadById(tid);
  if (record == nullptr || !record->ours || (record->life.load() & 1u) == 0) {
    return ERROR_INVALID_THREADID;
  }
  std::uint32_t suspended = 1;
  if (!record->suspendRequested.compare_exchange_strong(suspended, 0)) return ERROR_NOT_FROZEN;
  detail::wakeParked();
  return NO_ERROR;
}

APIRET DosKillThread(TID tid) {
  std::uint32_t life = 0;
  ThreadRecord* record = otherOwnThread(tid, life);
  if (record == nullptr) return ERROR_INVALID_THREADID;
  detail::ensureSignals();
  std::uint32_t none = detail::kNoKill;
  const bool ours = record->kill.compare_exchange_strong(none, detail::kKillRequested);
  if (ours && record->life.load() != life) {
    // The id was reused between the look-up and the request: not our target.
    std::uint32_t requested = detail::kKillRequested;
    record->kill.compare_exchange_strong(requested, detail::kNoKill);
    return ERROR_INVALID_THREADID;
  }
  // A suspended thread cannot reach a wait: let it run into the kill.
  record->suspendRequested.store(0);
  detail::wakeParked();
  const std::uint64_t deadline = detail::monotonicMs() + kHonourMs;
  if (awaitEnd(*record, life, deadline)) return NO_ERROR;
  // Withdraw the kill unless the thread has already begun to leave.
  std::uint32_t requested = detail::kKillRequested;
  if (ours && record->kill.compare_exchange_strong(requested, detail::kNoKill)) return ERROR_BUSY;
  return awaitEnd(*record, life, deadline + kHonourMs) ? NO_ERROR : ERROR_BUSY;
}

APIRET DosWaitThread(PTID ptid, ULONG option) {
  if (ptid == nullptr || option > DCWW_NOWAIT) return ERROR_INVALID_PARAMETER;
  const TID tid = *ptid;
  if (tid == 0 || tid > detail::kMaxThreads) return ERROR_INVALID_THREADID;
  ThreadRecord& record = *detail::recordAt(tid);
  if (&record == detail::currentThread()) return ERROR_INVALID_THREADID;
  const std::uint32_t life = record.life.load();
  if (life == 0) return ERROR_INVALID_THREADID;  // never used
  if ((life & 1u) == 0) return NO_ERROR;
  if (option == DCWW_NOWAIT) return ERROR_BUSY;
  const platform::detail::KillableWait killable;
  for (;;) {
    platform::detail::killPoint();
    if (record.life.load() != life) return NO_ERROR;
    detail::futexWait(record.life, life, nullptr);
  }
}

APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id) {
  if (priorityClass > PRTYC_FOREGROUNDSERVER || delta < PRTYD_MINIMUM || delta > PRTYD_MAXIMUM) {
    return ERROR_INVALID_PARAMETER;
  }
  if (scope == PRTYS_THREAD) {
    ThreadRecord* record = id == 0 ? detail::currentThread() : detail::threadById(id);
    if (record == nullptr || (record->life.load() & 1u) == 0) return ERROR_INVALID_THREADID;
    applyPriority(*record, priorityClass, delta);
    return NO_ERROR;
  }
  if (scope != PRTYS_PROCESS && scope != PRTYS_PROCESSTREE) return ERROR_INVALID_PARAMETER;
  if (id != 0 && id != static_cast<ULONG>(getpid())) return ERROR_INVALID_PARAMETER;
  detail::currentThread();
  detail::forEachLiving([&](ThreadRecord& record) { applyPriority(record, priorityClass, delta); });
  return NO_ERROR;
}
