// The seam behind the calls the monitor's echo workers make: the clocks, the
// sender's rest, the raw socket's send, wait and receive, and the console
// line for a failed socket call.
//
// The real implementation (the system's clocks, DosWaitEventSem and the os2
// socket calls) is installed by default. A test installs its own, for a simulated
// network and clock, with installWorkerIo; the product never does.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/export.h"
#include "platform/os2types.h"
#include "platform/rawsocket.h"
#include "platform/sockets.h"

NLOS2_API_BEGIN

namespace platform {

class WorkerIo {
 public:
  virtual ~WorkerIo() = default;

  // Nanoseconds on a clock that never steps backwards.
  virtual std::uint64_t monotonicNs() = 0;
  // Calendar seconds, as time() gives them.
  virtual std::time_t calendarTime() = 0;
  // Calendar time in nanoseconds, the clock of Datagram::receivedNs.
  virtual std::uint64_t calendarNs() {
    return static_cast<std::uint64_t>(calendarTime()) * 1000000000u;
  }
  // Sleeps ms milliseconds, or less once the event semaphore wake is posted
  // (wake 0: the whole time). A wake that cannot be waited on never makes
  // the call return early: the rest is then slept in full.
  virtual void sleep(ULONG ms, HEV wake) = 0;

  // As os2::sendto, os2::select, os2::recvfrom, os2::sock_errno and
  // os2::psock_errno.
  virtual int sendto(int s, const void* buffer, int length, const os2::sockaddr_in* to) = 0;
  virtual int select(int nfds, os2::fd_set* readfds) = 0;
  virtual int recvfrom(int s, void* buffer, int length, os2::sockaddr_in* from) = 0;
  virtual int sockErrno() = 0;
  virtual void psockErrno(const char* prefix) = 0;

  // As os2::sendto to an IPv6 address. By default there is no IPv6 network:
  // every send fails.
  virtual int sendto6(int /*s*/, const void* /*buffer*/, int /*length*/,
                      const os2::sockaddr_in6* /*to*/) {
    return -1;
  }

  // As platform::receiveQueued: the datagrams already queued, read at once
  // without waiting; 0 when none is. By default none ever is, so one
  // datagram is read per select.
  virtual int receiveQueued(int /*s*/, Datagram* /*slots*/, int /*count*/) { return 0; }
};

// The installed implementation.
WorkerIo& workerIo() noexcept;

// Installs io (null: the real one again) and returns the one before. Only
// while no worker runs.
WorkerIo* installWorkerIo(WorkerIo* io) noexcept;

}  // namespace platform

NLOS2_API_END
