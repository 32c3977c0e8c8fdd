// Held signals read through a signalfd, polled together with stdin.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stopsignals.h"

namespace platform {

// Turns blocked signals into return values: hold() blocks the set from heldSignals() and opens a
// signalfd on it, and next() reads that descriptor before polling it with stdin and the caller's
// descriptors. The blocking must come first, since a signalfd does not stop a signal's default
// action.
void ignoreBrokenPipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

namespace {

sigset_t heldSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

Wake wakeFor(const signalfd_siginfo& info) {
  return info.ssi_signo == SIGHUP ? Wake::reopen : Wake::stop;
}

}  // namespace

void holdStopSignals() noexcept {
  const sigset_t set = heldSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  if (fd_ >= 0) ::close(fd_);
}

int StopSignals::hold() noexcept {
  if (fd_ >= 0) return 0;
  const sigset_t set = heldSignals();
  const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    // pthread_sigmask returns its error number and leaves errno unset, so it is copied for the
    // caller.
    errno = error;
    return -1;
  }
  // Non-blocking, so that next() can try a read first and go on to poll when no signal is pending.
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return fd_ >= 0 ? 0 : -1;
}

Wake StopSignals::next(bool watchInput, const AlsoWatch& also) noexcept {
  if (fd_ < 0) return Wake::stop;
  // poll skips a negative descriptor and leaves its revents 0, so an unwatched stdin never reports
  // input.
  pollfd fds[2 + AlsoWatch::kMost] = {{fd_, POLLIN, 0},
                                      {watchInput ? STDIN_FILENO : -1, POLLIN, 0}};
  const int extra = also.count < AlsoWatch::kMost ? also.count : AlsoWatch::kMost;
  for (int i = 0; i < extra; ++i) fds[2 + i] = {also.descriptors[i], POLLIN, 0};
  for (;;) {
    signalfd_siginfo info{};
    if (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) return wakeFor(info);
    // A signal arriving here only makes fd_ readable; the loop then comes round and the read above
    // fetches it. Each round starts the full time limit again.
    const int ready = ::poll(fds, 2 + static_cast<nfds_t>(extra), also.timeoutMs);
    if (ready < 0 && errno != EINTR) return Wake::stop;
    // End of input and a closed descriptor count as input, as getchar's EOF.
    if (fds[1].revents != 0) return Wake::input;
    if (ready == 0) return Wake::other;
    for (int i = 0; i < extra; ++i) {
      if (fds[2 + i].revents != 0) return Wake::other;
    }
  }
}

}  // namespace platform
