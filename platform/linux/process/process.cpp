// Process information and sleeping.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "internal/killable.h"
#include "internal/thread_table.h"
#include "platform/dosprocess.h"

namespace {
// Per thread, so that filling it in never races with another thread's reading.
thread_local PIB processBlock{};
TIB2 fallbackBlock2{0, 0x0200};
TIB fallbackBlock{&fallbackBlock2, 0};
}  // namespace

APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
  if (pptib != nullptr) {
    platform::detail::ThreadRecord* self = platform::detail::currentThread();
    // Only a full thread table leaves a thread without its own block.
    *pptib = self != nullptr ? &self->tib : &fallbackBlock;
  }
  if (pppib != nullptr) {
    processBlock.pib_ulpid = static_cast<ULONG>(getpid());
    processBlock.pib_ulppid = static_cast<ULONG>(getppid());
    *pppib = &processBlock;
  }
  return NO_ERROR;
}

APIRET DosSleep(ULONG msec) {
  const platform::detail::KillableWait killable;
  platform::detail::killPoint();
  if (msec == 0) {
    sched_yield();
    return NO_ERROR;
  }
  timespec rest{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    platform::detail::killPoint();
  }
  return NO_ERROR;
}
