// Process and thread services: information blocks, sleeping, threads,
// priorities and the process-wide critical section.
//
// Thread ids are small per-process numbers; the main thread is 1. A thread
// created here can be killed only while it is inside one of the platform's
// waits (DosSleep, semaphore waits, queue reads, socket waits, DosWaitThread):
// the kill unwinds its stack from there, running destructors, so code that
// runs on such a thread must not call those waits from a noexcept function
// and must rethrow whatever a catch (...) block catches.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

// Second part of a thread information block.
struct TIB2 {
  ULONG tib2_ultid;  // thread id: small per-process number, main thread 1
  ULONG tib2_ulpri;  // priority word: class in bits 8-15, level in bits 0-4
};

// Thread information block of the calling thread.
struct TIB {
  TIB2* tib_ptib2;
  ULONG tib_ordinal;
};

// Process information block.
struct PIB {
  ULONG pib_ulpid;
  ULONG pib_ulppid;
};

using PTIB = TIB*;
using PPIB = PIB*;

// Fills in pointers to the calling thread's and process's blocks. The blocks
// stay valid for the life of the calling thread. Either pointer may be null.
APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib);

// Sleeps msec milliseconds (0 yields). A killed thread leaves the sleep.
APIRET DosSleep(ULONG msec);

// The thread function. Its argument is widened to carry a pointer on 64-bit.
using PFNTHREAD = void (*)(std::uintptr_t);

inline constexpr ULONG CREATE_READY = 0;
inline constexpr ULONG CREATE_SUSPENDED = 1;
inline constexpr ULONG STACK_SPARSE = 0;
inline constexpr ULONG STACK_COMMITTED = 2;

// Starts a thread running pfn(param) with at least cbStack bytes of stack.
// With CREATE_SUSPENDED it waits, before pfn, for DosResumeThread.
// ERROR_NOT_ENOUGH_MEMORY when no thread can be had, ERROR_INVALID_PARAMETER
// for a null function or output pointer, or an unknown flag.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, std::uintptr_t param, ULONG flags, ULONG cbStack);

// Stops the thread where it is and returns once it is parked. Suspending a
// suspended thread succeeds. ERROR_INVALID_THREADID for an unknown id, the
// caller itself or a thread not created by DosCreateThread; ERROR_BUSY when
// the thread did not park within a bounded time (it then runs on).
APIRET DosSuspendThread(TID tid);

// Lets a suspended thread run again. ERROR_NOT_FROZEN (90) when it was not
// suspended; ERROR_INVALID_THREADID for an unknown id.
APIRET DosResumeThread(TID tid);

// Ends the thread at its current or next platform wait, resuming it first
// when it is suspended, and returns once it is gone, so its owner may free
// what the thread used. ERROR_BUSY when it did not reach a wait within a
// bounded time (the kill is then withdrawn and the thread runs on);
// ERROR_INVALID_THREADID for an unknown id, the caller itself, or a thread not
// created by DosCreateThread.
APIRET DosKillThread(TID tid);

inline constexpr ULONG DCWW_WAIT = 0;
inline constexpr ULONG DCWW_NOWAIT = 1;

// Waits for the end of thread *ptid. A thread whose end has not yet been
// followed by a reuse of its id counts as ended (NO_ERROR). With DCWW_NOWAIT
// a thread still running gives ERROR_BUSY. ERROR_INVALID_THREADID for 0, an
// unused id or the caller itself. The wait is a kill point.
APIRET DosWaitThread(PTID ptid, ULONG option);

inline constexpr ULONG PRTYS_PROCESS = 0;
inline constexpr ULONG PRTYS_PROCESSTREE = 1;
inline constexpr ULONG PRTYS_THREAD = 2;

inline constexpr ULONG PRTYC_NOCHANGE = 0;
inline constexpr ULONG PRTYC_IDLETIME = 1;
inline constexpr ULONG PRTYC_REGULAR = 2;
inline constexpr ULONG PRTYC_TIMECRITICAL = 3;
inline constexpr ULONG PRTYC_FOREGROUNDSERVER = 4;

inline constexpr LONG PRTYD_MINIMUM = -31;
inline constexpr LONG PRTYD_MAXIMUM = 31;

// Sets the priority class (PRTYC_NOCHANGE keeps it) and moves the level by
// delta (clamped to 0..31) of one thread (PRTYS_THREAD; id 0: the caller) or
// of every thread of this process (id 0 or this process's id). The value is
// remembered for the information blocks; the system is asked for it only as
// far as it allows (per-thread nice). ERROR_INVALID_PARAMETER for a bad
// scope, class or delta, ERROR_INVALID_THREADID for an unknown thread.
APIRET DosSetPriority(ULONG scope, ULONG priorityClass, LONG delta, ULONG id);

// Parks every other thread of the process until the matching DosExitCritSec;
// the owner may enter again (nesting). Threads that block the platform's park
// signal (run-time helper threads of sanitizers) are not parked: they run no
// code of the program. ERROR_BUSY when a thread did not park in time (the
// section is then not entered).
APIRET DosEnterCritSec();

// Leaves one level of the critical section. ERROR_NOT_OWNER when the caller
// is not in it.
APIRET DosExitCritSec();

NLOS2_API_END
