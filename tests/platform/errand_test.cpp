// Errands: blocking work on a thread of its own, told done through a
// descriptor, collected with everything it wrote, or let go while it runs.
#include "platform/errand.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "gtest/gtest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until done() or five seconds have passed; the result of done().
template <class Done>
bool within5s(Done done) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!done() && Clock::now() < deadline) std::this_thread::yield();
  return done();
}

bool readyWithin(const platform::Errand& errand, int limitMs) {
  pollfd ready{errand.readyDescriptor(), POLLIN, 0};
  return ready.fd >= 0 && ::poll(&ready, 1, limitMs) == 1;
}

TEST(Errand, RunsOnAnotherThreadAndIsCollectedWithWhatItWrote) {
  platform::Errand errand;
  EXPECT_EQ(errand.readyDescriptor(), -1) << "nothing runs yet";
  std::atomic<bool> release{false};
  int result = 0;  // plain: collect must make it visible
  std::thread::id ranOn;
  ASSERT_EQ(errand.start([&] {
    within5s([&] { return release.load(); });
    ranOn = std::this_thread::get_id();
    result = 42;
  }),
            0);
  EXPECT_EQ(errand.start([] {}), EBUSY) << "one work at a time";
  EXPECT_FALSE(errand.collect()) << "still running";
  release = true;
  ASSERT_TRUE(readyWithin(errand, 5000));
  ASSERT_TRUE(errand.collect());
  EXPECT_EQ(result, 42);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(errand.running());
  EXPECT_EQ(errand.start([] {}), 0) << "a new work may start once collected";
  ASSERT_TRUE(readyWithin(errand, 5000));
  EXPECT_TRUE(errand.collect());
}

TEST(Errand, WorkLetGoWhileRunningFinishesOnItsOwn) {
  auto gate = std::make_shared<std::atomic<int>>(0);
  {
    platform::Errand errand;
    ASSERT_EQ(errand.start([gate] {
      within5s([&] { return gate->load() != 0; });
      gate->store(2);
    }),
              0);
  }  // let go: the destructor must not wait
  gate->store(1);
  EXPECT_TRUE(within5s([&] { return gate->load() == 2; })) << "the work did not run to its end";
}

}  // namespace
