// NThread, NMemberThread and NThreadBase.
#include "nlos2bas/thread.h"

#include <cstdlib>
#include <new>

#include "nlos2bas/exception.h"
#include "nlos2bas/report.h"
#include "platform/dossemaphores.h"
#include "platform/faults.h"

namespace {

// The report sites of this module: the file name and line numbers its
// reports print. They are fixed identifiers of the sites, the same in every
// build, and name no file or line of this source tree.
namespace report_site {
constexpr const char* kFile = "nlos2bas.cpp";
constexpr ULONG kHeapCreate = 42;
constexpr ULONG kStartSemCreate = 46;
constexpr ULONG kThreadObject = 53;
constexpr ULONG kStartSemPost = 80;
constexpr ULONG kKilling = 116;
constexpr ULONG kDeletedRunning = 130;
}  // namespace report_site

constexpr ULONG kPageBytes = 4096;
constexpr ULONG kLargestStack = 0xFFFFFFFFu & ~(kPageBytes - 1);

}  // namespace

std::atomic<ULONG> NThread::defaultStack{NThread::kInitialDefaultStackSize};

NThread::NThread(ULONG stackKb, BOOL32 suspendedStart)
    : startSuspended(suspendedStart != 0 ? 1 : 0) {
  stackSizeFor(stackKb, stackSize);
}

NThread::~NThread() {
  kill();
  if (hevEnd != 0) DosCloseEventSem(hevEnd);
}

STATUS NThread::stackSizeFor(ULONG kb, ULONG& bytes) {
  if (kb == 0) {
    bytes = defaultStack.load();
    return nst::OK;
  }
  const ULONG asked = kb * 1024u;  // 32-bit arithmetic, as the size is defined
  if (asked < kMinimumStackSize) {
    bytes = defaultStack.load();
    return makeStatus(nst::STACK_SIZE_REPLACED);
  }
  if (asked % kPageBytes != 0) {
    // Rounded up to whole pages; the top page cannot be rounded up to.
    const ULONG down = asked & ~(kPageBytes - 1);
    bytes = down < kLargestStack ? down + kPageBytes : kLargestStack;
    return makeStatus(nst::STACK_SIZE_REPLACED);
  }
  bytes = asked;
  return nst::OK;
}

STATUS NThread::setStackSize(ULONG kb) {
  if (started.load() != 0) return makeStatus(nst::ALREADY_STARTED);
  return stackSizeFor(kb, stackSize);
}

BOOL32 NThread::setDefaultStackSize(ULONG bytes) {
  if (bytes < kMinimumStackSize || bytes % kPageBytes != 0) return 0;
  defaultStack.store(bytes);
  return 1;
}

ULONG NThread::defaultStackSize() { return defaultStack.load(); }

void NThread::clearRunState() {
  tid.store(0);
  tib.store(nullptr);
  pib.store(nullptr);
  suspended.store(0);
  started.store(0);
}

STATUS NThread::start() {
  if (started.load() != 0) return makeStatus(nst::ALREADY_STARTED);
  if (hevEnd != 0) {
    ULONG posts = 0;
    const APIRET rc = DosResetEventSem(hevEnd, &posts);
    if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) return systemStatus(rc);
  } else {
    const APIRET rc = DosCreateEventSem(nullptr, &hevEnd, 0, FALSE32);
    if (rc != NO_ERROR) return systemStatus(rc);
  }
  PTIB callerTib = nullptr;
  PPIB callerPib = nullptr;
  DosGetInfoBlocks(&callerTib, &callerPib);
  // The fields are set before the thread can run: a thread that ended at
  // once would otherwise have its cleared state overwritten. So the thread
  // is always created suspended and let go here when it should run.
  tib.store(callerTib);
  pib.store(callerPib);
  suspended.store(startSuspended);
  started.store(1);
  TID created = 0;
  const APIRET rc = DosCreateThread(&created, threadStart, reinterpret_cast<std::uintptr_t>(this),
                                    CREATE_SUSPENDED, stackSize);
  if (rc != NO_ERROR) {
    clearRunState();
    DosCloseEventSem(hevEnd);
    hevEnd = 0;
    return systemStatus(rc);
  }
  tid.store(created);
  if (startSuspended == 0) DosResumeThread(created);
  return nst::OK;
}

void NThread::threadStart(std::uintptr_t object) {
  NThread& self = *reinterpret_cast<NThread*>(object);
  self.runThread();
  // Read before the state is cleared: once `started` is 0 the owner may
  // delete the object, so nothing of it is touched after that.
  const HEV end = self.hevEnd;
  self.clearRunState();
  if (end != 0) DosPostEventSem(end);
  // Returning ends the thread through the runtime's own thread exit.
}

STATUS NThread::kill() {
  if (started.load() == 0) return makeStatus(nst::NOT_RUNNING);
  const TID target = tid.load();
  const APIRET rc = DosKillThread(target);
  STATUS status = nst::OK;
  if (rc == NO_ERROR) {
    if (suspended.load() != 0) DosResumeThread(target);
    clearRunState();
  } else if (rc == ERROR_INVALID_THREADID && started.load() == 0) {
    status = makeStatus(nst::NOT_RUNNING);  // it ended on its own meanwhile
  } else {
    status = systemStatus(rc);
  }
  if (hevEnd != 0) DosPostEventSem(hevEnd);
  return status;
}

STATUS NThread::suspend() {
  if (started.load() == 0) {
    startSuspended = 1;
    return nst::OK;
  }
  const APIRET rc = DosSuspendThread(tid.load());
  if (rc != NO_ERROR) return systemStatus(rc);
  suspended.store(1);
  return nst::OK;
}

STATUS NThread::resume() {
  if (started.load() == 0) return makeStatus(nst::NOT_RUNNING);
  const APIRET rc = DosResumeThread(tid.load());
  if (rc == NO_ERROR || rc == ERROR_NOT_FROZEN) suspended.store(0);
  return rc == NO_ERROR ? nst::OK : systemStatus(rc);
}

STATUS NThread::wait(ULONG limit) {
  TID target = tid.load();
  if (started.load() == 0 || target == 0) return makeStatus(nst::NOT_RUNNING);
  if (limit == SEM_INDEFINITE_WAIT) {
    const APIRET rc = DosWaitThread(&target, DCWW_WAIT);
    if (rc != NO_ERROR) return systemStatus(rc);
    tid.store(0);
    return nst::OK;
  }
  if (hevEnd == 0) return makeStatus(nst::NO_END_SEMAPHORE);
  const APIRET rc = DosWaitEventSem(hevEnd, limit);
  if (rc == NO_ERROR) return nst::OK;
  return rc == ERROR_TIMEOUT ? makeStatus(nst::TIMED_OUT) : systemStatus(rc);
}

STATUS NThread::enterCritSec() {
  if (started.load() == 0) return makeStatus(nst::NOT_RUNNING);
  const APIRET rc = DosEnterCritSec();
  return rc == NO_ERROR ? nst::OK : systemStatus(rc);
}

STATUS NThread::exitCritSec() {
  if (started.load() == 0) return makeStatus(nst::NOT_RUNNING);
  const APIRET rc = DosExitCritSec();
  return rc == NO_ERROR ? nst::OK : systemStatus(rc);
}

STATUS NThread::setPriority(ULONG priorityClass, LONG delta) {
  if (started.load() == 0) return makeStatus(nst::NOT_RUNNING);
  const APIRET rc = DosSetPriority(PRTYS_THREAD, priorityClass, delta, tid.load());
  return rc == NO_ERROR ? nst::OK : systemStatus(rc);
}

STATUS NThread::changePriority(LONG delta) { return setPriority(PRTYC_NOCHANGE, delta); }

namespace {
// The priority word may be changed by another thread at any time.
ULONG priorityWord(PTIB block) {
  return block == nullptr ? 0 : __atomic_load_n(&block->tib_ptib2->tib2_ulpri, __ATOMIC_RELAXED);
}
}  // namespace

ULONG NThread::priorityClass() const { return (priorityWord(tib.load()) >> 8) & 0xFFu; }

ULONG NThread::priorityLevel() const { return priorityWord(tib.load()) & 0x1Fu; }

NMemberThread::NMemberThread(NThreadBase* object, Member function, ULONG stackKb,
                             BOOL32 suspendedStart)
    : NThread(stackKb, suspendedStart), owner(object), member(function) {}

NMemberThread::~NMemberThread() = default;

ULONG NMemberThread::runThread() { return (owner->*member)(); }

NThreadBase::NThreadBase(ULONG heapKb) {
  constexpr const char* kFunction = "NThreadBase::NThreadBase(ULONG)";
  STATUS status = theHeap.create(heapKb, 0);
  if (status != nst::OK) {
    throw SExExternal(report_site::kFile, kFunction, report_site::kHeapCreate,
                      nst::MEMBER_CREATE_FAILED, 0, statusCode(status), statusOrigin(status),
                      "theHeap.create");
  }
  status = sevStart.create(FALSE32, FALSE32);
  if (status != nst::OK) {
    throw SExExternal(report_site::kFile, kFunction, report_site::kStartSemCreate,
                      nst::MEMBER_CREATE_FAILED, 0, statusCode(status), statusOrigin(status),
                      "sevStart.create()");
  }
  APIRET injected = NO_ERROR;
  if (!platform::takeFault(platform::FaultSite::ObjectAlloc, injected)) {
    thread = new (std::nothrow) NMemberThread(this, &NThreadBase::threadEntryBase, 0, 1);
  }
  if (thread == nullptr) {
    throw SExExternal(report_site::kFile, kFunction, report_site::kThreadObject,
                      nst::NO_THREAD_MEMORY, 0, 0, 0);
  }
  thread->start();
}

NThreadBase::~NThreadBase() {
  if (thread != nullptr && thread->isStarted() != 0) {
    std::uint32_t outside = kBodyOutside;
    if (!bodyGate.compare_exchange_strong(outside, kBodyShut)) {
      // The body runs on a derived object that no longer exists; nothing
      // done from here on could be safe, so the process ends, loudly.
      reportError(report_site::kFile, "NThreadBase::~NThreadBase()", report_site::kDeletedRunning,
                  1, 0, 0, thread->threadId(), "### deleting a running thread ###", nullptr);
      std::abort();
    }
    thread->kill();
  }
  delete thread;
  theHeap.destroy();
}

ULONG NThreadBase::threadEntryBase() {
  const STATUS status = sevStart.post();
  if (status != nst::OK) {
    reportError(report_site::kFile, "NThreadBase::threadEntryBase()", report_site::kStartSemPost, 1,
                0, statusCode(status), statusOrigin(status), "sevActive.post", nullptr);
  }
  std::uint32_t outside = kBodyOutside;
  if (!bodyGate.compare_exchange_strong(outside, kBodyInside)) return 0;  // being destroyed
  // Reopened also when a kill unwinds the body, so that a later start runs it.
  struct Leave {
    std::atomic<std::uint32_t>& gate;
    ~Leave() { gate.store(kBodyOutside); }
  } leave{bodyGate};
  return threadEntry();
}

STATUS NThreadBase::resume() {
  return thread != nullptr ? thread->resume() : makeStatus(nst::NOT_RUNNING);
}

STATUS NThreadBase::waitKill(ULONG limit) {
  if (isRunning() == 0) return nst::OK;
  STATUS status = thread->wait(limit);
  if (statusCode(status) == nst::TIMED_OUT) {
    reportError(report_site::kFile, "NThreadBase::waitKill(ULONG)", report_site::kKilling, 1, 0, 0,
                thread->threadId(), "### killing thread ###", nullptr);
    status = thread->kill();
  }
  if (status == makeStatus(nst::NOT_RUNNING)) status = nst::OK;
  return status;
}

STATUS NThreadBase::waitActive(ULONG limit) {
  if (thread == nullptr) return makeStatus(nst::NOT_OPEN);
  if (thread->isStarted() == 0) return makeStatus(nst::NOT_RUNNING);
  ULONG posts = 0;
  const STATUS status = sevStart.query(&posts);
  if (status != nst::OK) return status;
  return posts == 0 ? sevStart.wait(limit) : nst::OK;
}

BOOL32 NThreadBase::isRunning() const { return thread != nullptr ? thread->isStarted() : 0; }

STATUS NThreadBase::wait(ULONG limit) {
  return thread != nullptr ? thread->wait(limit) : makeStatus(nst::NOT_RUNNING);
}

STATUS NThreadBase::kill() {
  return thread != nullptr ? thread->kill() : makeStatus(nst::NOT_RUNNING);
}

TID NThreadBase::tid() const { return thread != nullptr ? thread->threadId() : 0; }

void* NThreadBase::alloc(ULONG n) { return theHeap.alloc(n); }

STATUS NThreadBase::free(void* block) { return theHeap.free(block); }
