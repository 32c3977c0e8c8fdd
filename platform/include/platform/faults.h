// Fault injection for tests: makes the next N calls of one family fail.
//
// The product never arms a fault; only test binaries call failNext. Each
// family keeps its own countdown; the failing call returns the given code
// and has no other effect.
#pragma once

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

namespace platform {

enum class FaultSite {
  MemoryAlloc,      // DosAllocMem, DosAllocSharedMem (also heap creation)
  SubAlloc,         // DosSubAllocMem
  SemaphoreCreate,  // DosCreateEventSem, DosCreateMutexSem, DosCreateMuxWaitSem
  ThreadCreate,     // DosCreateThread
  QueueCreate,      // DosCreateQueue
  ObjectAlloc,      // the library's own objects allocated without throwing (new nothrow)
  SocketSend,       // sendto
};

// The next `count` calls at `site` fail with `rc`.
void failNext(FaultSite site, unsigned count, APIRET rc = ERROR_NOT_ENOUGH_MEMORY) noexcept;

// Disarms every site.
void clearFaults() noexcept;

// For the platform's own calls and the library's object allocations: true (and the
// code in rc) when this call must fail.
bool takeFault(FaultSite site, APIRET& rc) noexcept;

}  // namespace platform

NLOS2_API_END
