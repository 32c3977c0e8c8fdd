// Event, mutex and muxwait semaphores.
//
// Handles are 32-bit and never 0. A private semaphore (no name, no
// DC_SEM_SHARED) is known only to the process that created it: its handle is
// refused with ERROR_INVALID_HANDLE elsewhere. A named ("\SEM32\...") or
// shared semaphore lives in the system namespace; other processes open it by
// name, or by handle value when it is unnamed.
//
// A process that cannot trust the namespace is refused by every call that
// needs it: ERROR_ACCESS_DENIED when its registry or one of its objects in
// /dev/shm is not a regular file of the caller's effective user closed to
// group and others (another user made it first, it was opened up, or a link
// stands in its place); ERROR_INVALID_DATA when the registry holds another
// layout (an older version's) or fields out of their bounds. See
// docs/process-effects.md.
//
// Time limits are milliseconds: SEM_IMMEDIATE_RETURN (0) only looks,
// SEM_INDEFINITE_WAIT waits without limit; a limit that passes gives
// ERROR_TIMEOUT. A thread killed while it waits leaves the wait.
//
// Every call is safe from any thread and never throws. Failures leave the
// semaphore as it was, with two exceptions that report a state while acting:
// a post of a posted event still counts (ERROR_ALREADY_POSTED), and a request
// that finds the owner dead takes the mutex (ERROR_SEM_OWNER_DIED).
#pragma once

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

// Creation attribute: the semaphore is shared between processes.
inline constexpr ULONG DC_SEM_SHARED = 0x01;
// Muxwait modes: any one record posted/released, or all of them.
inline constexpr ULONG DCMW_WAIT_ANY = 0x02;
inline constexpr ULONG DCMW_WAIT_ALL = 0x04;

// The most records a muxwait semaphore holds.
inline constexpr ULONG DCMW_MAX_SEMRECORDS = 64;

// Return codes of this family beyond those in os2types.h.
inline constexpr APIRET ERROR_TOO_MANY_SEMAPHORES = 100;  // more than 64 muxwait records
inline constexpr APIRET ERROR_DUPLICATE_HANDLE = 284;     // a handle twice in one muxwait
inline constexpr APIRET ERROR_EMPTY_MUXWAIT = 286;        // wait on a muxwait without records
inline constexpr APIRET ERROR_WRONG_TYPE = 292;           // private record in a shared muxwait
inline constexpr APIRET ERROR_TOO_MANY_POSTS = 298;       // post count at its 65535 limit
inline constexpr APIRET ERROR_TOO_MANY_OPENS = 291;       // open count of one process exhausted

// One muxwait record: a semaphore and the value a wait reports for it.
struct SEMRECORD {
  HSEM hsemCur;
  ULONG ulUser;
};
using PSEMRECORD = SEMRECORD*;

// --- Event semaphores -------------------------------------------------------
// The post count counts posts since the last reset; the event is posted while
// it is not 0. A second post still counts but returns ERROR_ALREADY_POSTED.

// Creates an event, posted when state is non-zero. name may be null
// (unnamed); flAttr may hold DC_SEM_SHARED. ERROR_DUPLICATE_NAME when the
// name exists, ERROR_INVALID_NAME for a name outside "\SEM32\".
APIRET DosCreateEventSem(PCSZ name, PHEV phev, ULONG flAttr, BOOL32 state);
// Opens by name, or by *phev when name is null. ERROR_SEM_NOT_FOUND when absent.
APIRET DosOpenEventSem(PCSZ name, PHEV phev);
// ERROR_SEM_BUSY while a thread of this process still waits on it.
APIRET DosCloseEventSem(HEV hev);
APIRET DosPostEventSem(HEV hev);
// Stores the post count through postCount (may be null) and resets it;
// ERROR_ALREADY_RESET when it already was 0.
APIRET DosResetEventSem(HEV hev, PULONG postCount);
APIRET DosWaitEventSem(HEV hev, ULONG ms);
APIRET DosQueryEventSem(HEV hev, PULONG postCount);

// --- Mutex semaphores -------------------------------------------------------
// Owned by one thread at a time; its owner may request it again (each request
// needs its own release). When the owner dies, the next request returns
// ERROR_SEM_OWNER_DIED and the caller owns the semaphore, which is usable again.

APIRET DosCreateMutexSem(PCSZ name, PHMTX phmtx, ULONG flAttr, BOOL32 initiallyOwned);
APIRET DosOpenMutexSem(PCSZ name, PHMTX phmtx);
// ERROR_SEM_BUSY while owned or waited on by this process.
APIRET DosCloseMutexSem(HMTX hmtx);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG ms);
// ERROR_NOT_OWNER when the calling thread does not own it.
APIRET DosReleaseMutexSem(HMTX hmtx);
// Owner process and thread (0 when unowned; either pointer may be null) and
// the owner's request count.
APIRET DosQueryMutexSem(HMTX hmtx, PPID ppid, PTID ptid, PULONG requestCount);

// --- Muxwait semaphores -----------------------------------------------------
// Waits on up to 64 event or mutex semaphores: DCMW_WAIT_ANY returns the user
// value of the first record posted (event) or acquired (mutex); DCMW_WAIT_ALL
// returns once every event is posted and every mutex is owned by the caller,
// and reports user value 0.

APIRET DosCreateMuxWaitSem(PCSZ name, PHMUX phmux, ULONG count, SEMRECORD* records, ULONG flAttr);
APIRET DosOpenMuxWaitSem(PCSZ name, PHMUX phmux);
APIRET DosCloseMuxWaitSem(HMUX hmux);
APIRET DosAddMuxWaitSem(HMUX hmux, SEMRECORD* record);
APIRET DosDeleteMuxWaitSem(HMUX hmux, HSEM hsem);
APIRET DosWaitMuxWaitSem(HMUX hmux, ULONG ms, PULONG user);
// *count gives the room in records on entry and the number of records on
// return; too little room gives ERROR_INVALID_PARAMETER with *count set to
// the number needed.
APIRET DosQueryMuxWaitSem(HMUX hmux, PULONG count, SEMRECORD* records, PULONG attr);

NLOS2_API_END
