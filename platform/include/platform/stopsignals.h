// Signals as requests to a program that waits on its main thread: SIGTERM
// and SIGINT ask it to stop, SIGHUP to reopen its log. The signals are held
// and read from a descriptor by the waiting thread, so no work is ever done
// in a signal handler and no extra thread is needed.
#pragma once

#include "platform/export.h"

NLOS2_API_BEGIN

namespace platform {

// Writes to a pipe or socket whose reader has gone then fail with EPIPE
// instead of ending the process. For the whole process.
void ignoreBrokenPipe() noexcept;

// Holds SIGTERM, SIGINT and SIGHUP in the calling thread, before anything
// else is done: one that comes from now on stays pending until a
// StopSignals reads it, instead of ending the process half-way through its
// start. Threads started afterwards inherit the held set, and so do
// programs that the process starts.
void holdStopSignals() noexcept;

// What ended a wait.
enum class Wake {
  input,   // standard input is readable, or at its end, or closed
  stop,    // SIGTERM or SIGINT
  reopen,  // SIGHUP
  other,   // one of the descriptors of AlsoWatch is readable, or its time is up
};

// What else may end a wait, for a waiting thread with more to look after:
// up to kMost descriptors (negative ones are skipped) and a time limit.
struct AlsoWatch {
  static constexpr int kMost = 8;
  const int* descriptors = nullptr;
  int count = 0;
  int timeoutMs = -1;  // -1: no limit
};

class StopSignals {
 public:
  StopSignals() = default;
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Holds SIGTERM, SIGINT and SIGHUP in the calling thread (see
  // holdStopSignals) and opens the descriptor that next() reads them from.
  // The signals are never released again: one that comes during the stop
  // stays pending instead of ending the process. 0, or -1 with errno set.
  int hold() noexcept;

  // Waits for the next held signal or, when watchInput, for standard input
  // to be readable or at its end, or for what `also` names. Signals that
  // came before the call are answered first. Without hold, or when the wait
  // fails, gives stop.
  Wake next(bool watchInput, const AlsoWatch& also = {}) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace platform

NLOS2_API_END
