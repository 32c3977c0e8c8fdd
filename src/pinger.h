// The two worker threads of the monitor: SendPing sends the echo requests,
// RecvPing reads the replies. Each is an NThreadBase whose one buffer comes
// from its own heap and whose loop (echoloops.h) does the work.
#pragma once

#include <atomic>

#include "echoloops.h"
#include "nlos2bas/semaphore.h"
#include "nlos2bas/status.h"
#include "nlos2bas/thread.h"
#include "platform/os2types.h"

class SendPing : public NThreadBase {
 public:
  // The thread exists, suspended, once this returns. Throws SExInternal
  // ("malloc() - error", nst::NO_BLOCK) when the request buffer cannot be had.
  explicit SendPing(const WorkerConfig& config);
  ~SendPing() override;
  SendPing(const SendPing&) = delete;
  SendPing& operator=(const SendPing&) = delete;

  // Asks the sweeps to end and wakes the thread from its rest between them,
  // so that it ends within one sweep. Always 0.
  STATUS quit();

 protected:
  ULONG threadEntry() override;

 private:
  unsigned char* packet_;
  NEventSem wake_;  // posted by quit; without it the rest runs its course
  EchoSweeper sweeper_;
  std::atomic<LONG> running_{1};
};

class RecvPing : public NThreadBase {
 public:
  // The thread exists, suspended, once this returns. Throws SExInternal
  // ("malloc() - error", nst::NO_BLOCK) when the receive buffer cannot be had.
  explicit RecvPing(const WorkerConfig& config);
  ~RecvPing() override;
  RecvPing(const RecvPing&) = delete;
  RecvPing& operator=(const RecvPing&) = delete;

  // Asks the loop to end and cancels the wait on the socket. Always 0.
  STATUS quit();

 protected:
  ULONG threadEntry() override;

 private:
  unsigned char* buffer_;
  ReplyReader reader_;
  std::atomic<LONG> running_{1};
};
