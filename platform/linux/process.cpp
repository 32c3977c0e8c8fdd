// Process information and sleeping.
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dosprocess.h"

namespace {
// Fills in a caller's pointers to the thread and process blocks, which stay owned here, and sleeps
// for a number of milliseconds.
thread_local TIB2 threadBlock2{1, 0x0200};
thread_local TIB threadBlock{&threadBlock2, 0};
PIB processBlock{};
}  // namespace

APIRET DosGetInfoBlocks(PTIB* pptib, PPIB* pppib) {
  if (pptib != nullptr) *pptib = &threadBlock;
  if (pppib != nullptr) {
    processBlock.pib_ulpid = static_cast<ULONG>(getpid());
    processBlock.pib_ulppid = static_cast<ULONG>(getppid());
    *pppib = &processBlock;
  }
  return NO_ERROR;
}

APIRET DosSleep(ULONG msec) {
  // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes back what is left.
  timespec rest{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  return NO_ERROR;
}
