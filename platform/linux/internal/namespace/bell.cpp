// The namespace-wide bell every post and release rings.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "internal/namespace/registry.h"

namespace platform::ns {

namespace {

// Counts events in a sequence number kept in the shared registry and wakes whoever sleeps on it;
// with no registry attached, ringing does nothing.
long futexWake(std::atomic<std::uint32_t>* word) {
  // Uses FUTEX_WAKE without the private flag, since sleepers may be in other processes.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
                 nullptr, 0);
}

}  // namespace

Bell* bell() noexcept {
  Registry* registry = attached();
  return registry == nullptr ? nullptr : &registry->bell;
}

void ring() noexcept {
  Bell* shared = bell();
  if (shared == nullptr) return;
  shared->seq.fetch_add(1, std::memory_order_seq_cst);
  if (shared->waiters.load(std::memory_order_seq_cst) != 0) futexWake(&shared->seq);
}

}  // namespace platform::ns
