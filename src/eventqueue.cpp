// A bounded queue of many posters and one taker, without locks: each poster
// claims a position with one compare-and-swap and publishes its slot
// through the slot's sequence number.
#include "eventqueue.h"

namespace {

std::size_t powerOfTwoAtLeast(std::size_t wanted) {
  std::size_t size = 1;
  while (size < wanted) size <<= 1;
  return size;
}

}  // namespace

EventQueue::EventQueue(std::size_t capacity)
    : mask_(powerOfTwoAtLeast(capacity) - 1), slots_(new Slot[mask_ + 1]) {
  for (std::size_t i = 0; i <= mask_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

bool EventQueue::post(const HookEvent& event) noexcept {
  std::size_t position = postAt_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[position & mask_];
    const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
    if (lag == 0) {
      if (postAt_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        slot.event = event;
        slot.sequence.store(position + 1, std::memory_order_release);
        doorbell_.ring();
        return true;
      }
    } else if (lag < 0) {
      // The slot still holds the event of one round before: full.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      doorbell_.ring();
      return false;
    } else {
      position = postAt_.load(std::memory_order_relaxed);
    }
  }
}

bool EventQueue::take(HookEvent& event) noexcept {
  Slot& slot = slots_[takeAt_ & mask_];
  if (slot.sequence.load(std::memory_order_acquire) != takeAt_ + 1) return false;
  event = slot.event;
  slot.sequence.store(takeAt_ + mask_ + 1, std::memory_order_release);
  ++takeAt_;
  return true;
}
