// The short watch on a futex word before sleeping on it.
#include <time.h>
#include <unistd.h>

#include "internal/futex.h"

namespace platform::detail {

namespace {

// Long enough for a partner on another processor to answer, short enough
// that a watch that sees nothing costs little against the sleep after it.
constexpr long kWatchNs = 20'000;

bool severalProcessors() noexcept {
  static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return several;
}

long long nowNs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool watchWhileUnchanged(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  if (!severalProcessors()) return word.load(std::memory_order_acquire) != expected;
  const long long end = nowNs() + kWatchNs;
  for (;;) {
    // The clock is read once per 64 looks: it costs more than a look.
    for (int look = 0; look < 64; ++look) {
      if (word.load(std::memory_order_acquire) != expected) return true;
      relax();
    }
    if (nowNs() >= end) return false;
  }
}

}  // namespace platform::detail
