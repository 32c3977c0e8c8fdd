// The real clocks, sleep and socket calls behind the workers' seam.
#include <atomic>

#include "platform/dosprocess.h"
#include "platform/workerio.h"

namespace platform {
namespace {

class SystemWorkerIo final : public WorkerIo {
 public:
  std::uint64_t monotonicMs() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  }
  std::time_t calendarTime() override { return std::time(nullptr); }
  APIRET sleep(ULONG ms) override { return DosSleep(ms); }
  int sendto(int s, const void* buffer, int length, const os2::sockaddr_in* to) override {
    return os2::sendto(s, buffer, length, 0, to, sizeof *to);
  }
  int select(int nfds, os2::fd_set* readfds) override {
    return os2::select(nfds, readfds, nullptr, nullptr, nullptr);
  }
  int recvfrom(int s, void* buffer, int length, os2::sockaddr_in* from) override {
    int fromLength = sizeof *from;
    return os2::recvfrom(s, buffer, length, 0, from, &fromLength);
  }
  int sockErrno() override { return os2::sock_errno(); }
  void psockErrno(const char* prefix) override { os2::psock_errno(prefix); }
  int receiveQueued(int s, Datagram* slots, int count) override {
    return platform::receiveQueued(s, slots, count);
  }
};

SystemWorkerIo systemIo;
std::atomic<WorkerIo*> installed{&systemIo};

}  // namespace

WorkerIo& workerIo() noexcept { return *installed.load(std::memory_order_acquire); }

WorkerIo* installWorkerIo(WorkerIo* io) noexcept {
  return installed.exchange(io != nullptr ? io : &systemIo, std::memory_order_acq_rel);
}

}  // namespace platform
