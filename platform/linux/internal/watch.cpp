// The short watch on a futex word before sleeping on it.
#include <unistd.h>

#include "internal/futex.h"

namespace platform::detail {

namespace {

// Long enough for a partner on another processor to answer, short enough
// that a watch that sees nothing costs little against the sleep after it.
constexpr std::int64_t kWatchNs = 20'000;

bool severalProcessors() noexcept {
  static const bool several = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return several;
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
  const std::int64_t end = monotonicNs() + kWatchNs;
  for (;;) {
    // The clock is read once per 64 looks: it costs more than a look.
    for (int look = 0; look < 64; ++look) {
      if (word.load(std::memory_order_acquire) != expected) return true;
      relax();
    }
    if (monotonicNs() >= end) return false;
  }
}

}  // namespace platform::detail
