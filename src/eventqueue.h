// The hand-over of hook events from the workers to the notifier: a bounded
// queue that the workers post to without ever waiting (a full queue drops
// the event and counts it), and that one thread takes from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hookevent.h"
#include "platform/programs.h"

class EventQueue {
 public:
  // Room for `capacity` events, rounded up to a power of two.
  explicit EventQueue(std::size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Opens the doorbell that post rings. 0, or the errno of the failure.
  int open() { return doorbell_.open(); }

  // Any thread, never waits: queues a copy of event and rings the doorbell.
  // False when the queue is full; the event is then dropped and counted.
  bool post(const HookEvent& event) noexcept;

  // The one consumer: the oldest event into `event`, or false when none is
  // queued.
  bool take(HookEvent& event) noexcept;

  // Events dropped so far.
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  // Readable after a post (also a dropped one) until answer().
  int descriptor() const noexcept { return doorbell_.descriptor(); }
  void answer() noexcept { doorbell_.answer(); }

 private:
  // A slot's sequence number says whose turn it is: equal to a position,
  // free for the poster of that position; one above, filled for the taker.
  struct Slot {
    std::atomic<std::size_t> sequence{0};
    HookEvent event;
  };

  std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> postAt_{0};
  std::size_t takeAt_ = 0;  // the consumer's own
  std::atomic<std::uint64_t> dropped_{0};
  platform::Doorbell doorbell_;
};
