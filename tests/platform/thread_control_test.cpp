// Suspend, resume, kill and the critical section.
#include <atomic>
#include <chrono>

#include "gtest/gtest.h"
#include "platform/dosprocess.h"
#include "thread_support.h"

using thread_testing::Body;
using thread_testing::eventually;
using thread_testing::SetOnExit;
using thread_testing::startThread;
using thread_testing::waitFor;

namespace {

// A thread that counts while it runs, until told to stop.
struct Counter {
  std::atomic<unsigned long> count{0};
  std::atomic<bool> stop{false};
  Body body{[this] {
    while (!stop.load()) {
      count.fetch_add(1);
      DosSleep(0);
    }
  }};

  bool advances() {
    const unsigned long from = count.load();
    return eventually([&] { return count.load() > from + 2; });
  }
  // True when the count stays still for a while: nothing runs the loop.
  bool standsStill() {
    const unsigned long from = count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return count.load() == from;
  }
};

}  // namespace

TEST(ThreadSuspend, ParksARunningThreadUntilResumed) {
  Counter counter;
  TID tid = 0;
  ASSERT_EQ(startThread(counter.body, tid), NO_ERROR);
  ASSERT_TRUE(counter.advances());
  ASSERT_EQ(DosSuspendThread(tid), NO_ERROR);
  EXPECT_TRUE(counter.standsStill());
  EXPECT_EQ(DosSuspendThread(tid), NO_ERROR);  // already suspended
  EXPECT_EQ(DosResumeThread(tid), NO_ERROR);
  EXPECT_TRUE(counter.advances());
  EXPECT_EQ(DosResumeThread(tid), ERROR_NOT_FROZEN);
  counter.stop = true;
  EXPECT_EQ(waitFor(tid), NO_ERROR);
}

TEST(ThreadSuspend, RefusesUnknownEndedAndOwnThreads) {
  Body body{[] {}};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  ASSERT_EQ(waitFor(tid), NO_ERROR);
  EXPECT_EQ(DosSuspendThread(tid), ERROR_INVALID_THREADID);
  EXPECT_EQ(DosResumeThread(tid), ERROR_INVALID_THREADID);
  EXPECT_EQ(DosKillThread(tid), ERROR_INVALID_THREADID);
  EXPECT_EQ(DosSuspendThread(1), ERROR_INVALID_THREADID);  // not ours: the main thread
  EXPECT_EQ(DosKillThread(1), ERROR_INVALID_THREADID);
  EXPECT_EQ(DosResumeThread(0), ERROR_INVALID_THREADID);
}

TEST(ThreadKill, EndsASleepingThreadAndUnwindsItsStack) {
  std::atomic<bool> sleeping{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> wokeUp{false};
  Body body{[&] {
    const SetOnExit onExit{unwound};
    sleeping = true;
    DosSleep(60000);
    wokeUp = true;
  }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DosKillThread(tid), NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Joined: the thread's destructors have run before the kill returned.
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(wokeUp.load());
  EXPECT_EQ(waitFor(tid), NO_ERROR);
}

// Kills that land at every moment of a thread's short life: just created,
// between its waits, or inside one. None may be lost or hang.
TEST(ThreadKill, NeverLostWhateverTheMoment) {
  for (int round = 0; round < 100; ++round) {
    Body body{[] {
      for (ULONG i = 0; i < 1000000; ++i) DosSleep(i % 2);
    }};
    TID tid = 0;
    ASSERT_EQ(startThread(body, tid), NO_ERROR);
    ASSERT_EQ(DosKillThread(tid), NO_ERROR) << "round " << round;
  }
}

// The kill passes a catch (...) on its way out: the block runs, and its
// rethrow carries the kill on to the thread's start.
TEST(ThreadKill, RunsACatchAllThatRethrowsAndStillEndsTheThread) {
  std::atomic<bool> sleeping{false};
  std::atomic<bool> caught{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> carriedOn{false};
  Body body{[&] {
    const SetOnExit onExit{unwound};
    try {
      sleeping = true;
      DosSleep(60000);
    } catch (...) {
      caught = true;
      throw;
    }
    carriedOn = true;
  }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
  EXPECT_EQ(DosKillThread(tid), NO_ERROR);
  EXPECT_TRUE(caught.load());
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(carriedOn.load());
}

// A catch (...) that keeps the kill would leave a killed thread running and
// its killer believing it ended: the process ends instead, and says why.
TEST(ThreadKillDeathTest, ACatchAllThatSwallowsTheKillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::atomic<bool> sleeping{false};
        Body body{[&] {
          try {
            sleeping = true;
            DosSleep(60000);
          } catch (...) {
          }
          DosSleep(60000);
        }};
        TID tid = 0;
        if (startThread(body, tid) != NO_ERROR) return;
        while (!sleeping.load()) DosSleep(1);
        DosKillThread(tid);
      },
      "kill was caught by catch \\(\\.\\.\\.\\) and not rethrown");
}

TEST(ThreadKill, EndsASuspendedThreadBeforeItsBody) {
  std::atomic<bool> ran{false};
  Body body{[&] { ran = true; }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid, CREATE_SUSPENDED), NO_ERROR);
  EXPECT_EQ(DosKillThread(tid), NO_ERROR);
  EXPECT_FALSE(ran.load());
}

TEST(ThreadKill, EndsAThreadSuspendedInItsLoop) {
  Counter counter;
  TID tid = 0;
  ASSERT_EQ(startThread(counter.body, tid), NO_ERROR);
  ASSERT_TRUE(counter.advances());
  ASSERT_EQ(DosSuspendThread(tid), NO_ERROR);
  EXPECT_EQ(DosKillThread(tid), NO_ERROR);
  EXPECT_EQ(DosResumeThread(tid), ERROR_INVALID_THREADID);
}

TEST(ThreadKill, EndsAThreadWaitingForAnother) {
  std::atomic<bool> stop{false};
  Body sleeper{[&] {
    while (!stop.load()) DosSleep(1);
  }};
  TID sleeperTid = 0;
  ASSERT_EQ(startThread(sleeper, sleeperTid), NO_ERROR);
  std::atomic<bool> waiting{false};
  Body waiter{[&] {
    waiting = true;
    waitFor(sleeperTid);
  }};
  TID waiterTid = 0;
  ASSERT_EQ(startThread(waiter, waiterTid), NO_ERROR);
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  EXPECT_EQ(DosKillThread(waiterTid), NO_ERROR);
  stop = true;
  EXPECT_EQ(waitFor(sleeperTid), NO_ERROR);
}

// A thread that never reaches a wait cannot be killed: the kill gives up in
// bounded time, withdraws, and the thread runs on.
TEST(ThreadKill, BusyThreadMakesTheKillFailWithBusy) {
  std::atomic<bool> spinning{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  Body body{[&] {
    spinning = true;
    while (!stop.load()) {
    }
    DosSleep(0);  // a kill point after the failed kill: must not end the thread
    finished = true;
  }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  ASSERT_TRUE(eventually([&] { return spinning.load(); }));
  EXPECT_EQ(DosKillThread(tid), ERROR_BUSY);
  stop = true;
  EXPECT_EQ(waitFor(tid), NO_ERROR);
  EXPECT_TRUE(finished.load());
}

TEST(ThreadCritSec, HoldsOtherThreadsAndNests) {
  Counter counter;
  TID tid = 0;
  ASSERT_EQ(startThread(counter.body, tid), NO_ERROR);
  ASSERT_TRUE(counter.advances());
  ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
  EXPECT_TRUE(counter.standsStill());
  ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
  ASSERT_EQ(DosExitCritSec(), NO_ERROR);
  EXPECT_TRUE(counter.standsStill());
  // A thread created now does not run before the section ends.
  std::atomic<bool> ran{false};
  Body late{[&] { ran = true; }};
  TID lateTid = 0;
  ASSERT_EQ(startThread(late, lateTid), NO_ERROR);
  EXPECT_EQ(DosWaitThread(&lateTid, DCWW_NOWAIT), ERROR_BUSY);
  ASSERT_EQ(DosExitCritSec(), NO_ERROR);
  EXPECT_TRUE(counter.advances());
  EXPECT_EQ(waitFor(lateTid), NO_ERROR);
  EXPECT_TRUE(ran.load());
  counter.stop = true;
  EXPECT_EQ(waitFor(tid), NO_ERROR);
  EXPECT_EQ(DosExitCritSec(), ERROR_NOT_OWNER);
}

TEST(ThreadCritSec, HoldsThreadsTheLayerDidNotCreate) {
  std::atomic<unsigned long> count{0};
  std::atomic<bool> stop{false};
  std::thread foreign([&] {
    while (!stop.load()) {
      count.fetch_add(1);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(eventually([&] { return count.load() > 10; }));
  ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
  const unsigned long held = count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(count.load(), held);
  ASSERT_EQ(DosExitCritSec(), NO_ERROR);
  EXPECT_TRUE(eventually([&] { return count.load() > held; }));
  stop = true;
  foreign.join();
}
