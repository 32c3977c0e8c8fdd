// Queues: elements (an address, a length, a request code and a priority)
// from any number of writers, in any process, to the one process that
// created the queue.
//
// A queue carries addresses, never the data: the writer puts an element in
// memory the reader can address (named shared memory is mapped at the same
// address in every process) and the reader gives it back when done. Queue
// names begin with "\QUEUES\". Only the creating process reads, peeks and
// purges (ERROR_QUE_PROC_NOT_OWNED elsewhere); every process that opened the
// queue writes and queries. When the creator closes the queue or ends (also
// when it is killed, and while it was waiting in a read), the queue is gone:
// the handles its clients still hold answer ERROR_INVALID_HANDLE to writes
// and queries until they close them, a new open of the name fails, and a new
// DosCreateQueue takes the name at once.
//
// A process that cannot trust the namespace is refused by every call that
// needs it: ERROR_ACCESS_DENIED when its registry or one of its objects in
// /dev/shm is not a regular file of the caller's effective user closed to
// group and others (another user made it first, it was opened up, or a link
// stands in its place); ERROR_INVALID_DATA when the registry holds another
// layout (an older version's) or fields out of their bounds. See
// docs/process-effects.md.
//
// A read or peek that does not wait and finds nothing arms the event
// semaphore it was given: the next write, from whatever process, posts it.
// For writers in other processes that semaphore must be shared.
//
// Every call is safe from any thread and never throws. A thread killed
// while it waits in a read or peek leaves the wait.
#pragma once

#include "platform/dosprocess.h"
#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

// What a read or peek reports about the writer of an element.
struct REQUESTDATA {
  PID pid;       // the writing process
  ULONG ulData;  // the writer's request code
};
using PREQUESTDATA = REQUESTDATA*;

// Queue ordering, given at creation.
inline constexpr ULONG QUE_FIFO = 0;
inline constexpr ULONG QUE_LIFO = 1;
inline constexpr ULONG QUE_PRIORITY = 2;  // higher priority first, FIFO within one
// Addresses always travel unchanged (full 64-bit pointers).
inline constexpr ULONG QUE_NOCONVERT_ADDRESS = 0;
inline constexpr ULONG QUE_CONVERT_ADDRESS = 4;  // accepted, has no effect here

// Read and peek take the wait flags DCWW_WAIT and DCWW_NOWAIT (dosprocess.h).

// Highest element priority; a write asking for more gets this one.
inline constexpr ULONG QUE_PRIORITY_MAX = 15;

// Creates the queue `name` ("\QUEUES\..."), owned by the calling process.
// ERROR_QUE_DUPLICATE when a queue whose creator lives has the name, ERROR_INVALID_NAME for another
// prefix or an empty name, ERROR_INVALID_PARAMETER for unknown flags,
// ERROR_NOT_ENOUGH_MEMORY or ERROR_TOO_MANY_HANDLES when the system is out
// of room.
APIRET DosCreateQueue(PHQUEUE phq, ULONG flags, PCSZ name);

// Opens an existing queue for writing; *ownerPid receives the creator's
// process id (ownerPid may be null). ERROR_QUE_NAME_NOT_EXIST when there is
// no such queue (also when its creator closed it or ended).
APIRET DosOpenQueue(PPID ownerPid, PHQUEUE phq, PCSZ name);

// Drops one open of this process. The creator's last close deletes the
// queue: its elements are discarded, readers waiting in this process get
// ERROR_INVALID_HANDLE, writers elsewhere get ERROR_INVALID_HANDLE.
APIRET DosCloseQueue(HQUEUE hq);

// Appends an element. priority 0-15 (values above 15 count as 15) matters
// only for QUE_PRIORITY queues. ERROR_QUE_NO_MEMORY when the queue is full,
// ERROR_INVALID_HANDLE when it is not open here or its creator is gone (a
// write within a millisecond of the creator's end may still be taken, and is
// lost with the queue, as one made just before would be).
APIRET DosWriteQueue(HQUEUE hq, ULONG request, ULONG length, PVOID data, ULONG priority);

// Takes an element out: element 0 the first in queue order, else the
// element with that code (from a peek; ERROR_QUE_ELEMENT_NOT_EXIST when it
// is no longer queued). DCWW_WAIT blocks until an element comes; with
// DCWW_NOWAIT an empty queue gives ERROR_QUE_EMPTY and arms hev (0: none).
// priority may be null.
APIRET DosReadQueue(HQUEUE hq, REQUESTDATA* request, PULONG length, PVOID* data, ULONG element,
                    BOOL32 wait, BYTE* priority, HEV hev);

// Looks at an element without taking it: *element 0 the first, else the one
// after the element with that code; *element receives the code of the
// element seen. Past the last element it behaves as on an empty queue.
APIRET DosPeekQueue(HQUEUE hq, REQUESTDATA* request, PULONG length, PVOID* data, PULONG element,
                    BOOL32 wait, BYTE* priority, HEV hev);

// Discards every element (their memory stays the writers' business).
APIRET DosPurgeQueue(HQUEUE hq);

// Number of queued elements. ERROR_INVALID_HANDLE as for a write.
APIRET DosQueryQueue(HQUEUE hq, PULONG count);

NLOS2_API_END
