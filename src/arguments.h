// The command line `karvo [interval [timeout]]` and the process exit code.
#pragma once

#include "nlos2bas/status.h"
#include "platform/os2types.h"

struct Timing {
  ULONG interval = 3;  // seconds between two echo requests to one host
  ULONG timeout = 60;  // seconds of silence after which a host counts as gone
};

// Reads the optional interval and timeout the way atoi does (leading blanks,
// a sign, digits; no digits give 0), taken as unsigned 32-bit; 0 keeps the
// default. The interval never ends up above the timeout.
Timing readArguments(int argc, char** argv);

// Echo requests without an answer after which a host counts as gone: the
// timeout divided by the interval, rounded up. interval must not be 0.
ULONG cyclesFor(ULONG interval, ULONG timeout);

// The process exit code for a status: its low byte, except that a failure
// whose low byte is 0 gives 1 so that it never reads as success.
int exitCodeFor(STATUS status);
