// Process and thread services: information blocks, sleeping, threads,
// priorities and the process-wide critical section.
#pragma once

#include "platform/os2types.h"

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
