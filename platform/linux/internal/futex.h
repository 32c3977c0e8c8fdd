// Futex waits with millisecond limits (internal to platform/).
//
// Private objects use the private futex operations (cheaper: no shared key
// lookup); objects in shared memory use the shared ones.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/os2types.h"

namespace platform::detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// An absolute CLOCK_MONOTONIC point, or none for SEM_INDEFINITE_WAIT. Being
// absolute, it needs no recomputation after an interrupted wait.
class Deadline {
 public:
  static Deadline after(ULONG ms) noexcept {
    Deadline deadline;
    if (ms == SEM_INDEFINITE_WAIT) return deadline;
    deadline.forever_ = false;
    deadline.at_ = now();
    addMs(deadline.at_, ms);
    return deadline;
  }
  // The earlier of this deadline and ms from now.
  Deadline cappedAfter(ULONG ms) const noexcept {
    Deadline slice = after(ms);
    if (!forever_ && before(at_, slice.at_)) slice.at_ = at_;
    return slice;
  }
  bool forever() const noexcept { return forever_; }
  bool passed() const noexcept { return !forever_ && !before(now(), at_); }
  const timespec* absolute() const noexcept { return forever_ ? nullptr : &at_; }

 private:
  static timespec now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
  }
  static void addMs(timespec& ts, ULONG ms) noexcept {
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_nsec -= 1000000000L;
      ++ts.tv_sec;
    }
  }
  static bool before(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
  bool forever_ = true;
  timespec at_{};
};

// Nanoseconds on CLOCK_MONOTONIC (a vDSO read, no system call).
inline std::int64_t monotonicNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

enum class FutexWait { Woken, TimedOut, Interrupted };

inline std::uint32_t* futexAddress(std::atomic<std::uint32_t>& word) noexcept {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while word holds expected, until woken, the deadline or a signal.
// A word that no longer holds expected counts as woken.
inline FutexWait futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                           const Deadline& deadline, bool shared) noexcept {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
  const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  const long rc = syscall(SYS_futex, futexAddress(word), op, expected, deadline.absolute(), nullptr,
                          FUTEX_BITSET_MATCH_ANY);
  if (rc == 0) return FutexWait::Woken;
  if (errno == ETIMEDOUT) return FutexWait::TimedOut;
  if (errno == EINTR) return FutexWait::Interrupted;
  return FutexWait::Woken;  // EAGAIN: the word had already changed
}

inline void futexWake(std::atomic<std::uint32_t>& word, int count, bool shared) noexcept {
  const int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
  syscall(SYS_futex, futexAddress(word), op, count, nullptr, nullptr, 0);
}

inline void futexWakeAll(std::atomic<std::uint32_t>& word, bool shared) noexcept {
  futexWake(word, INT_MAX, shared);
}

// Watches word for a few microseconds, while it holds expected, on a machine
// with more than one processor; true once it no longer does. A partner on
// another processor often moves the word within that time, and the watch
// then saves the sleep and the other side's wake-up call. On one processor
// the partner cannot run meanwhile, so there is no watch.
bool watchWhileUnchanged(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

}  // namespace platform::detail
