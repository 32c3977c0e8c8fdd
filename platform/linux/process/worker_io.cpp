// The real clocks, sleep and socket calls behind the workers' seam.
#include <atomic>

#include "platform/dosprocess.h"
#include "platform/dossemaphores.h"
#include "platform/workerio.h"

namespace platform {
namespace {

// Passes clock, sleep and socket calls on to the system through an object that can be swapped at
// run time. Callers fetch the current one with workerIo, and installWorkerIo puts another in its
// place. The pointer is not owned, so an installed object must outlive its last use.
class SystemWorkerIo final : public WorkerIo {
 public:
  std::uint64_t monotonicNs() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
  }
  std::time_t calendarTime() override { return std::time(nullptr); }
  std::uint64_t calendarNs() override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
  }
  void sleep(ULONG ms, HEV wake) override {
    // With a semaphore, a post ends the sleep early. A wait that fails otherwise falls through to
    // DosSleep, so a caller's loop still pauses instead of spinning.
    if (wake != 0) {
      const APIRET rc = DosWaitEventSem(wake, ms);
      if (rc == NO_ERROR || rc == ERROR_TIMEOUT) return;
    }
    DosSleep(ms);
  }
  int sendto(int s, const void* buffer, int length, const os2::sockaddr_in* to) override {
    return os2::sendto(s, buffer, length, 0, to, sizeof *to);
  }
  int select(int nfds, os2::fd_set* readfds) override {
    return os2::select(nfds, readfds, nullptr, nullptr, nullptr);
  }
  int recvfrom(int s, void* buffer, int length, os2::sockaddr_in* from) override {
    // Goes in as the room in from and comes back as the address length, which is dropped.
    int fromLength = sizeof *from;
    return os2::recvfrom(s, buffer, length, 0, from, &fromLength);
  }
  int sockErrno() override { return os2::sock_errno(); }
  void psockErrno(const char* prefix) override { os2::psock_errno(prefix); }
  int sendto6(int s, const void* buffer, int length, const os2::sockaddr_in6* to) override {
    return os2::sendto(s, buffer, length, 0, to, sizeof *to);
  }
  int receiveQueued(int s, Datagram* slots, int count) override {
    return platform::receiveQueued(s, slots, count);
  }
};

SystemWorkerIo systemIo;
std::atomic<WorkerIo*> installed{&systemIo};

}  // namespace

WorkerIo& workerIo() noexcept { return *installed.load(std::memory_order_acquire); }

WorkerIo* installWorkerIo(WorkerIo* io) noexcept {
  // Null brings the system object back. The previous pointer is returned, so a caller can restore
  // it later.
  return installed.exchange(io != nullptr ? io : &systemIo, std::memory_order_acq_rel);
}

}  // namespace platform
