// Memory services: private memory objects, named shared memory and the
// sub-allocation service that manages a heap inside a memory object.
//
// Private objects are anonymous mappings of this process. Shared objects are
// mapped at the same address in every process of the system namespace, so an
// address inside one can travel between processes. Memory is reserved at
// once and backed by the system only where it is touched; PAG_COMMIT is
// accepted and changes nothing.
//
// A process that cannot trust the namespace is refused by every call that
// needs it: ERROR_ACCESS_DENIED when its registry or one of its objects in
// /dev/shm is not a regular file of the caller's effective user closed to
// group and others (another user made it first, it was opened up, or a link
// stands in its place); ERROR_INVALID_DATA when the registry holds another
// layout (an older version's) or fields out of their bounds. See
// docs/process-effects.md.
#pragma once

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

// Access and allocation flags.
inline constexpr ULONG PAG_READ = 0x0001;
inline constexpr ULONG PAG_WRITE = 0x0002;
inline constexpr ULONG PAG_EXECUTE = 0x0004;
inline constexpr ULONG PAG_GUARD = 0x0008;
inline constexpr ULONG PAG_COMMIT = 0x0010;
inline constexpr ULONG OBJ_TILE = 0x0040;
inline constexpr ULONG OBJ_GETTABLE = 0x0100;
inline constexpr ULONG OBJ_GIVEABLE = 0x0200;
inline constexpr ULONG OBJ_ANY = 0x0400;
inline constexpr ULONG fPERM = PAG_READ | PAG_WRITE | PAG_EXECUTE;

// Sub-allocation flags.
inline constexpr ULONG DOSSUB_INIT = 0x01;        // set a new heap up (else attach one)
inline constexpr ULONG DOSSUB_GROW = 0x02;        // extend an existing heap to cb bytes
inline constexpr ULONG DOSSUB_SPARSE_OBJ = 0x04;  // pages are backed as blocks are taken
inline constexpr ULONG DOSSUB_SERIALIZE = 0x08;   // calls serialized across threads and processes

// A private memory object of cb bytes (whole pages). flags: at least one of
// fPERM, plus PAG_COMMIT, PAG_GUARD, OBJ_TILE, OBJ_ANY. ERROR_INVALID_PARAMETER
// for cb 0 or bad flags, ERROR_NOT_ENOUGH_MEMORY when the system refuses.
APIRET DosAllocMem(PVOID* ppb, ULONG cb, ULONG flags);

// Releases a private object, or this process's access to a shared one (the
// last access in the namespace removes it). ERROR_INVALID_PARAMETER when pb
// is not the start of an object of this process.
APIRET DosFreeMem(PVOID pb);

// A shared object of cb bytes, named "\SHAREMEM\..." (case does not matter)
// or unnamed when name is null (then OBJ_GIVEABLE or OBJ_GETTABLE).
// ERROR_INVALID_NAME for another prefix, ERROR_DUPLICATE_NAME when the name
// exists, ERROR_NOT_ENOUGH_MEMORY when the shared arena has no room.
APIRET DosAllocSharedMem(PVOID* ppb, PCSZ name, ULONG cb, ULONG flags);

// Gives access to the named shared object at its one address. flags: fPERM
// bits. ERROR_FILE_NOT_FOUND when no object has the name.
APIRET DosGetNamedSharedMem(PVOID* ppb, PCSZ name, ULONG flags);

// Sets a heap up in the cb bytes at base (DOSSUB_INIT), or attaches the heap
// that is already there; its bookkeeping lives inside those bytes.
// ERROR_INVALID_PARAMETER for bad flags, a cb too small for the bookkeeping,
// or (without DOSSUB_INIT) when no heap is there.
APIRET DosSubSetMem(PVOID base, ULONG flags, ULONG cb);

// A block of cb bytes (rounded up to 8) from the heap at base.
// ERROR_DOSSUB_NOMEM when no free block is large enough.
APIRET DosSubAllocMem(PVOID base, PVOID* ppb, ULONG cb);

// Gives back the block at pb of cb bytes (the size it was taken with).
// ERROR_INVALID_PARAMETER for a block outside the heap or one that overlaps
// free room (given back twice).
APIRET DosSubFreeMem(PVOID base, PVOID pb, ULONG cb);

// Ends this process's use of the heap at base. A heap in private memory is
// gone afterwards; one in shared memory stays for the other processes.
APIRET DosSubUnsetMem(PVOID base);

// The free room of the heap at base, in bytes: the sum of its free blocks.
// Equal at two moments exactly when the blocks taken between them have all
// been given back.
APIRET DosSubQueryMem(PVOID base, PULONG freeBytes);

namespace platform {
// Test only: called inside a serialized sub-allocation while it holds the
// heap's lock with the change half made (a test child stops there to die).
using SubAllocPauseHook = void (*)();
void setSubAllocPauseHookForTest(SubAllocPauseHook hook) noexcept;
}  // namespace platform

NLOS2_API_END
