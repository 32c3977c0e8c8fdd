// The workers' hand-over to the notifier: never waits, drops and counts
// what does not fit, keeps each poster's order, and rings the doorbell.
#include "eventqueue.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/programs.h"

namespace {

HookEvent numbered(int poster, int number) {
  HookEvent event = markEvent(HookEvent::Kind::start, number);
  event.cause = poster;
  return event;
}

bool rung(const EventQueue& queue) {
  const int fd = queue.descriptor();
  return platform::waitForReadable(&fd, 1, 0);
}

TEST(EventQueue, AFullQueueDropsAndCountsWhatDoesNotFitAndKeepsTheRestInOrder) {
  EventQueue queue(5);  // room for 8
  ASSERT_EQ(queue.open(), 0);
  EXPECT_FALSE(rung(queue));
  int accepted = 0;
  for (int i = 0; i < 20; ++i) accepted += queue.post(numbered(0, i)) ? 1 : 0;
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(queue.dropped(), 12u);
  EXPECT_TRUE(rung(queue)) << "a post leaves the doorbell ringing";
  queue.answer();
  EXPECT_FALSE(rung(queue));

  HookEvent event;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(queue.take(event));
    EXPECT_EQ(event.time, i);
  }
  EXPECT_FALSE(queue.take(event));
  EXPECT_TRUE(queue.post(numbered(0, 99))) << "a slot taken is room again";
  ASSERT_TRUE(queue.take(event));
  EXPECT_EQ(event.time, 99);
}

// Two posters (the sender and the receiver) against one taker: nothing is
// lost or taken twice, each poster's events come in its order, and what was
// neither taken nor left is exactly what was counted as dropped.
TEST(EventQueue, TwoPostersAndOneTakerLoseNothingButTheCountedDrops) {
  EventQueue queue(64);
  ASSERT_EQ(queue.open(), 0);
  constexpr int kEach = 20000;
  std::atomic<int> postersDone{0};
  std::latch start(3);
  std::vector<std::thread> posters;
  for (int poster = 1; poster <= 2; ++poster) {
    posters.emplace_back([&, poster] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) queue.post(numbered(poster, i));
      postersDone.fetch_add(1);
    });
  }
  std::vector<std::vector<std::time_t>> seen(3);
  start.arrive_and_wait();
  HookEvent event;
  for (;;) {
    const bool finished = postersDone.load() == 2;
    while (queue.take(event)) seen[static_cast<std::size_t>(event.cause)].push_back(event.time);
    if (finished) break;
  }
  for (auto& poster : posters) poster.join();

  for (int poster = 1; poster <= 2; ++poster) {
    const auto& times = seen[static_cast<std::size_t>(poster)];
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()) &&
                std::adjacent_find(times.begin(), times.end()) == times.end())
        << "poster " << poster << "'s events came out of order or twice";
  }
  EXPECT_EQ(seen[1].size() + seen[2].size() + queue.dropped(), 2u * kEach);
}

}  // namespace
