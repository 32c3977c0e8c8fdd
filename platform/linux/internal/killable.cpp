// Kill points: where a killed thread leaves.
#include "internal/killable.h"

#include <pthread.h>

#include "internal/thread_table.h"

namespace platform::detail {

namespace {
ThreadRecord* killableCaller() noexcept {
  ThreadRecord* self = currentThreadIfKnown();
  return self != nullptr && self->ours ? self : nullptr;
}
}  // namespace

KillableWait::KillableWait() noexcept : record_(killableCaller()) {
  if (record_ != nullptr) record_->waitDepth.fetch_add(1);
}

KillableWait::~KillableWait() {
  if (record_ != nullptr) record_->waitDepth.fetch_sub(1);
}

void killPoint() {
  ThreadRecord* self = killableCaller();
  if (self == nullptr || self->kill.load(std::memory_order_relaxed) != kKillRequested) return;
  std::uint32_t requested = kKillRequested;
  if (!self->kill.compare_exchange_strong(requested, kKillTaken)) return;
  // Unwinds to the thread's start, running destructors on the way; the end
  // of the thread's life is recorded by the last of them.
  pthread_exit(nullptr);
}

}  // namespace platform::detail
