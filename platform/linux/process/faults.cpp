// Countdowns behind the fault-injection seam.
#include "platform/faults.h"

#include <array>
#include <atomic>

namespace platform {
namespace {

// Lets a chosen site fail a set number of times with a chosen code: failNext arms a site's
// countdown, and takeFault uses it up one call at a time.
struct Countdown {
  std::atomic<unsigned> left{0};
  std::atomic<APIRET> code{NO_ERROR};
};

constexpr std::size_t kSites = static_cast<std::size_t>(FaultSite::SocketSend) + 1;
std::array<Countdown, kSites> countdowns;

Countdown& at(FaultSite site) { return countdowns[static_cast<std::size_t>(site)]; }

}  // namespace

void failNext(FaultSite site, unsigned count, APIRET rc) noexcept {
  // Code before count: a taker that wins the new count finds its code.
  at(site).code.store(rc);
  at(site).left.store(count);
}

void clearFaults() noexcept {
  for (auto& countdown : countdowns) countdown.left.store(0);
}

bool takeFault(FaultSite site, APIRET& rc) noexcept {
  Countdown& countdown = at(site);
  unsigned left = countdown.left.load(std::memory_order_relaxed);
  while (left != 0) {
    // A failed exchange reloads left, so the count never drops below 0.
    if (countdown.left.compare_exchange_weak(left, left - 1)) {
      rc = countdown.code.load();
      return true;
    }
  }
  return false;
}

}  // namespace platform
