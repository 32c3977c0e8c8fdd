// Worker threads: NThread wraps one system thread, NMemberThread runs a
// member function of an NThreadBase on it, and NThreadBase is the base of
// worker classes that own a thread, a private heap and a start semaphore.
//
// Statuses: 0 success; 32 no end semaphore; 40 stack size replaced; 81 +
// (rc << 16) a failed system call; 83 not running; 84 already started; 85 the
// limit passed. NThreadBase's constructor throws SExExternal.
//
// A kill takes effect only while the thread is inside a platform wait
// (sleep, semaphore waits, queue reads, socket waits) and unwinds its stack
// from there: destructors run, so a thread body must not call waits from a
// noexcept function and must rethrow what a catch (...) catches. A thread
// that never reaches a wait makes the kill fail (81 with ERROR_BUSY).
//
// One thread (the owner) creates, starts, kills and destroys an object; the
// thread itself clears the state fields as it ends, so those are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "nlos2bas/heap.h"
#include "nlos2bas/semaphore.h"
#include "nlos2bas/status.h"
#include "platform/dosprocess.h"
#include "platform/export.h"

NLOS2_API_BEGIN

class NThread {
 public:
  static constexpr ULONG kInitialDefaultStackSize = 16384;
  static constexpr ULONG kMinimumStackSize = 8192;

  // stackKb by the stack-size rule (its status dropped); with
  // startSuspended, start creates the thread suspended.
  NThread(ULONG stackKb, BOOL32 suspendedStart);
  // Kills a started thread, then closes the end semaphore.
  virtual ~NThread();
  NThread(const NThread&) = delete;
  NThread& operator=(const NThread&) = delete;

  // What the thread does; its result is not used.
  virtual ULONG runThread() = 0;

  STATUS start();    // nst::OK, ALREADY_STARTED or SYSTEM_CALL_FAILED
  STATUS suspend();  // before start: the next start creates it suspended
  STATUS resume();   // nst::SYSTEM_CALL_FAILED, origin 90, when not suspended
  // Returns once the thread is gone, so the object may be deleted at once.
  STATUS kill();
  // SEM_INDEFINITE_WAIT waits for the thread itself; any other limit waits
  // on the end semaphore (0 only looks).
  STATUS wait(ULONG limit);
  STATUS enterCritSec();
  STATUS exitCritSec();
  STATUS setPriority(ULONG priorityClass, LONG delta);
  STATUS changePriority(LONG delta);
  // From the information block recorded by start (that of the thread that
  // called start); 0 before the first start and after the end.
  ULONG priorityClass() const;
  ULONG priorityLevel() const;
  STATUS setStackSize(ULONG kb);  // 0, 40, or 84 while started

  // Taken when at least 8192 and a multiple of 4096 (1); else refused (0).
  static BOOL32 setDefaultStackSize(ULONG bytes);
  static ULONG defaultStackSize();

  TID threadId() const { return tid.load(); }
  BOOL32 isStarted() const { return started.load(); }
  BOOL32 isSuspended() const { return suspended.load(); }
  BOOL32 startsSuspended() const { return startSuspended; }
  ULONG stackBytes() const { return stackSize; }
  HEV endSemaphore() const { return hevEnd; }

 private:
  // Runs on the new thread; its argument is the NThread.
  static void threadStart(std::uintptr_t object);
  // The stack-size rule: bytes for kb KB, and its status.
  static STATUS stackSizeFor(ULONG kb, ULONG& bytes);
  void clearRunState();

  std::atomic<TID> tid{0};
  std::atomic<PTIB> tib{nullptr};
  std::atomic<PPIB> pib{nullptr};
  std::atomic<BOOL32> started{0};
  std::atomic<BOOL32> suspended{0};
  BOOL32 startSuspended;
  ULONG stackSize = 0;
  HEV hevEnd = 0;

  static std::atomic<ULONG> defaultStack;
};

class NThreadBase;

// Runs member() on owner.
class NMemberThread : public NThread {
 public:
  using Member = ULONG (NThreadBase::*)();

  NMemberThread(NThreadBase* object, Member function, ULONG stackKb, BOOL32 suspendedStart);
  ~NMemberThread() override;
  ULONG runThread() override;

 private:
  NThreadBase* owner;  // not owned
  Member member;
};

// Base of worker classes. The thread is created suspended so that it cannot
// enter threadEntry before the derived object is complete: the derived class
// (or its owner) calls resume once construction has finished.
//
// The owner stops a worker with the derived class's own stop request, then
// waitKill, and only then deletes it: by the time ~NThreadBase runs, the
// derived part is already gone, so a body still running would use a
// destroyed object. Deleting a worker whose body is still running is
// therefore reported ("### deleting a running thread ###") and
// ends the process (abort) instead of going on with undefined behaviour. A
// thread that never entered its body (never resumed, or resumed just now)
// is killed quietly and never enters it.
class NThreadBase {
 public:
  // heapKb for theHeap (0: the default). Throws SExExternal when the heap
  // or the start semaphore (nst::MEMBER_CREATE_FAILED) or the thread object
  // (nst::NO_THREAD_MEMORY) cannot be had, each from its own report site; a
  // thread that cannot be created leaves an object without a running thread.
  explicit NThreadBase(ULONG heapKb);
  virtual ~NThreadBase();
  NThreadBase(const NThreadBase&) = delete;
  NThreadBase& operator=(const NThreadBase&) = delete;

  // The thread body; ends when the derived class's own stop request was made.
  virtual ULONG threadEntry() = 0;
  // On the new thread: posts sevStart, then runs threadEntry.
  ULONG threadEntryBase();

  STATUS resume();
  // 0 when the thread has ended or was killed; kills it (with a report) when
  // it has not ended within the limit.
  STATUS waitKill(ULONG limit);
  // 0 once the thread has posted sevStart; 83, 65, 85 or the semaphore's status.
  STATUS waitActive(ULONG limit);
  BOOL32 isRunning() const;
  STATUS wait(ULONG limit);
  STATUS kill();
  TID tid() const;

  void* alloc(ULONG n);
  STATUS free(void* block);

 protected:
  NMemberThread* thread = nullptr;
  NSubHeap theHeap;
  NEventSem sevStart;

 private:
  // Whether the thread is inside threadEntry; the destructor shuts the
  // gate so that a thread resumed just before the delete never enters.
  enum BodyGate : std::uint32_t { kBodyOutside, kBodyInside, kBodyShut };
  std::atomic<std::uint32_t> bodyGate{kBodyOutside};
};

NLOS2_API_END
