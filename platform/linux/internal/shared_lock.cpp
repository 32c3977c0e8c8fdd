// The process-owned lock in shared memory: take, wait, take over, give back.
#include "internal/shared_lock.h"

#include <pthread.h>
#include <unistd.h>

#include "internal/futex.h"
#include "internal/namespace.h"

namespace platform::detail {
namespace {

// How long a waiter sleeps before it asks whether the holder still lives:
// the bound on how late a dead holder is noticed.
constexpr ULONG kSliceMs = 20;

std::atomic<std::uint64_t> selfIdentity{0};

// This process as a holder; worked out again in a fork's child.
std::uint64_t self() noexcept {
  std::uint64_t identity = selfIdentity.load(std::memory_order_relaxed);
  if (identity != 0) return identity;
  static const bool forkAware = pthread_atfork(nullptr, nullptr, [] {
                                  selfIdentity.store(0, std::memory_order_relaxed);
                                }) == 0;
  static_cast<void>(forkAware);
  const auto pid = static_cast<std::uint32_t>(getpid());
  identity = std::uint64_t{pid} << 32 | (ns::processStartTime(pid) & 0xFFFFFFFFu);
  selfIdentity.store(identity, std::memory_order_relaxed);
  return identity;
}

bool holderAlive(std::uint64_t holder) noexcept {
  const auto pid = static_cast<std::uint32_t>(holder >> 32);
  if (pid == 0) return false;
  const std::uint64_t start = ns::processStartTime(pid);
  return start != 0 && (start & 0xFFFFFFFFu) == (holder & 0xFFFFFFFFu);
}

}  // namespace

bool lockShared(SharedLock& lock) noexcept {
  const std::uint64_t me = self();
  std::uint64_t expected = 0;
  if (lock.holder.compare_exchange_strong(expected, me, std::memory_order_acquire)) return false;
  lock.waiters.fetch_add(1);
  bool tookOver = false;
  bool check = false;
  for (;;) {
    const std::uint32_t seen = lock.wakes.load();
    expected = 0;
    if (lock.holder.compare_exchange_strong(expected, me)) break;
    if (check && expected != me && !holderAlive(expected)) {
      if (lock.holder.compare_exchange_strong(expected, me)) {
        tookOver = true;
        break;
      }
      continue;
    }
    check = futexWait(lock.wakes, seen, Deadline::after(kSliceMs), true) == FutexWait::TimedOut;
  }
  lock.waiters.fetch_sub(1);
  return tookOver;
}

void unlockShared(SharedLock& lock) noexcept {
  lock.holder.store(0);
  if (lock.waiters.load() == 0) return;
  lock.wakes.fetch_add(1);
  futexWake(lock.wakes, 1, true);
}

}  // namespace platform::detail
