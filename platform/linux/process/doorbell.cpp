// The doorbell is an eventfd; the wait for readable descriptors a poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/programs.h"

namespace platform {

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

int Doorbell::open() noexcept {
  if (fd_ >= 0) return 0;
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd_ >= 0 ? 0 : errno;
}

void Doorbell::ring() noexcept {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // Non-blocking: a counter near its end (never reached in practice) makes
  // the write fail, and the bell is already ringing then.
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void Doorbell::answer() noexcept {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
}

bool waitForReadable(const int* descriptors, int count, int timeoutMs) noexcept {
  constexpr int kMost = 16;
  std::array<pollfd, kMost> fds{};
  const int used = count < kMost ? count : kMost;
  for (int i = 0; i < used; ++i) fds[static_cast<std::size_t>(i)] = {descriptors[i], POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(fds.data(), static_cast<nfds_t>(used), timeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace platform
