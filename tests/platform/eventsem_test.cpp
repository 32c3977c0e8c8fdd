/*
 * Exercises event semaphores through the Dos* calls: counting posts, resetting, waiting, opening,
 * closing and refusing handles. Tests on the EventSem fixture share one unnamed, unposted event
 * that SetUp creates and TearDown closes; the others make their own. Where a second thread waits,
 * the test first makes sure that thread is asleep, so that the post meets a blocked waiter. The
 * last tests make the calls in a spawned or forked process, and the parent reads the APIRET from
 * the child's wait.
 */
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "platform/dossemaphores.h"
#include "platform/faults.h"
#include "sem_test_support.h"

namespace {

class EventSem : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE32), NO_ERROR); }
  void TearDown() override {
    // If SetUp failed before a handle was stored, hev is still 0 and there is nothing to close.
    if (hev != 0) {
      EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
  }
  ULONG count() {
    // No test expects 99, so a query that stores nothing shows up as a wrong count.
    ULONG value = 99;
    EXPECT_EQ(DosQueryEventSem(hev, &value), NO_ERROR);
    return value;
  }
  HEV hev = 0;
};

TEST_F(EventSem, PostCountsAndResetReportsIt) {
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
  // The second post reports an error code but still counts, which is why the count below is 2 and
  // not 1.
  EXPECT_EQ(DosPostEventSem(hev), ERROR_ALREADY_POSTED);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), NO_ERROR);
  EXPECT_EQ(count(), 2u) << "a wait does not consume posts";
  ULONG posts = 0;
  EXPECT_EQ(DosResetEventSem(hev, &posts), NO_ERROR);
  EXPECT_EQ(posts, 2u);
  // Resetting an event without posts is reported, yet the count is still stored: posts goes from 2
  // to 0 here.
  EXPECT_EQ(DosResetEventSem(hev, &posts), ERROR_ALREADY_RESET);
  EXPECT_EQ(posts, 0u);
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR) << "the count pointer is optional";
  EXPECT_EQ(count(), 0u);
}

TEST_F(EventSem, PostCountStopsAtItsLimit) {
  // Only the first post returns NO_ERROR and later ones ERROR_ALREADY_POSTED, so the loop checks
  // just that the limit is not met early. It makes 65535 posts; the next one is refused and leaves
  // the count at 0xFFFF.
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_NE(DosPostEventSem(hev), ERROR_TOO_MANY_POSTS) << i;
  EXPECT_EQ(DosPostEventSem(hev), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(count(), 0xFFFFu);
}

TEST_F(EventSem, TimedWaitEndsAfterItsLimit) {
  APIRET rc = NO_ERROR;
  const long ms = semtest::elapsedMs([&] { rc = DosWaitEventSem(hev, 80); });
  EXPECT_EQ(rc, ERROR_TIMEOUT);
  // One millisecond less than the 80 asked for leaves room for rounding, and the wide upper bound
  // leaves room for a busy machine.
  EXPECT_GE(ms, 79);
  EXPECT_LT(ms, 1500);
}

TEST_F(EventSem, PostWakesABlockedWaiter) {
  // Zero means the waiter has not started yet, since no thread has kernel id 0; the loop below
  // spins until the real id is stored.
  std::atomic<int> tid{0};
  auto waiter = std::async(std::launch::async, [&] {
    tid = semtest::kernelTid();
    return DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Without this the post could come before the wait, which would then return at once without
  // having blocked, and the close below would find no waiter.
  ASSERT_TRUE(semtest::waitUntilAsleep(tid));
  // The refused close must leave the handle usable: the post after it and the close in TearDown
  // both rely on it.
  EXPECT_EQ(DosCloseEventSem(hev), ERROR_SEM_BUSY) << "a waiter still uses it";
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), NO_ERROR);
}

// A post followed at once by a reset must still release every waiter.
TEST_F(EventSem, PostThenResetReleasesAllWaiters) {
  constexpr std::size_t kWaiters = 4;
  // Sized once, because atomics can be neither copied nor moved when a vector grows. Declared
  // before the futures, so that it outlives the threads that write to it.
  std::vector<std::atomic<int>> tids(kWaiters);
  std::vector<std::future<APIRET>> waiters;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    // The index is captured by value, as the loop changes i while the thread is still starting.
    waiters.push_back(std::async(std::launch::async, [&, i] {
      tids[i] = semtest::kernelTid();
      // A limited wait turns a missed wake-up into ERROR_TIMEOUT instead of a thread that never
      // ends.
      return DosWaitEventSem(hev, 10000);
    }));
  }
  // All four must be asleep before the post: one that arrived after the reset would find no posts
  // and time out.
  for (auto& tid : tids) {
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(semtest::waitUntilAsleep(tid));
  }
  ASSERT_EQ(DosPostEventSem(hev), NO_ERROR);
  ASSERT_EQ(DosResetEventSem(hev, nullptr), NO_ERROR);
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), NO_ERROR);
  }
}

TEST_F(EventSem, CreatedPostedWhenAsked) {
  HEV posted = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &posted, 0, TRUE32), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(posted, SEM_IMMEDIATE_RETURN), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(posted), NO_ERROR);
}

TEST_F(EventSem, StaleAndForeignHandlesAreRefused) {
  HEV stale = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &stale, 0, FALSE32), NO_ERROR);
  ASSERT_EQ(DosCloseEventSem(stale), NO_ERROR);
  HMTX mutex = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &mutex, 0, FALSE32), NO_ERROR);
  // Covers zero, a closed event, a live semaphore of another kind, and two made-up values. The
  // mutex shows that a handle must also be of the right kind, not just in use.
  for (const HEV bad : {HEV{0}, stale, HEV{mutex}, HEV{0x12345678}, HEV{0xFFFFFFFF}}) {
    EXPECT_EQ(DosPostEventSem(bad), ERROR_INVALID_HANDLE) << std::hex << bad;
    EXPECT_EQ(DosWaitEventSem(bad, 0), ERROR_INVALID_HANDLE) << std::hex << bad;
    EXPECT_EQ(DosCloseEventSem(bad), ERROR_INVALID_HANDLE) << std::hex << bad;
  }
  EXPECT_EQ(DosCloseMutexSem(mutex), NO_ERROR);
}

TEST_F(EventSem, OpenByHandleNeedsItsOwnClose) {
  HEV again = hev;
  ASSERT_EQ(DosOpenEventSem(nullptr, &again), NO_ERROR);
  EXPECT_EQ(again, hev);
  // Ends one of the two opens. TearDown makes the second close, which must succeed as well.
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR) << "still open once";
}

TEST(EventSemCreate, RefusesBadArguments) {
  HEV hev = 0;
  EXPECT_EQ(DosCreateEventSem(nullptr, nullptr, 0, FALSE32), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosCreateEventSem(nullptr, &hev, 0x100, FALSE32), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosCreateEventSem("\\QUEUES\\x", &hev, 0, FALSE32), ERROR_INVALID_NAME);
  // The prefix alone is not a name; something has to follow it.
  EXPECT_EQ(DosCreateEventSem("\\SEM32\\", &hev, 0, FALSE32), ERROR_INVALID_NAME);
  // No create above succeeded, so hev is still 0: the null pointer is reported ahead of the bad
  // handle.
  EXPECT_EQ(DosQueryEventSem(hev, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(EventSemCreate, InjectedFaultFailsTheCreate) {
  // A count of 1 fails just the next create, so the second one below goes through.
  platform::failNext(platform::FaultSite::SemaphoreCreate, 1, ERROR_NOT_ENOUGH_MEMORY);
  HEV hev = 0;
  EXPECT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE32), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(hev, 0u);
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE32), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

KARVO_CHILD(postPrivateEvent) {
  const HEV hev = static_cast<HEV>(std::stoul(args.at(0)));
  return static_cast<int>(DosPostEventSem(hev));
}

TEST(EventSemPrivate, HandleIsRefusedInAnotherProcess) {
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE32), NO_ERROR);
  auto child = testing_support::ChildProcess::spawn("postPrivateEvent", {std::to_string(hev)});
  EXPECT_EQ(child.wait(10000), static_cast<int>(ERROR_INVALID_HANDLE));
  // Starts at 1, so that the 0 expected below can only come from the query.
  ULONG posts = 1;
  EXPECT_EQ(DosQueryEventSem(hev, &posts), NO_ERROR);
  EXPECT_EQ(posts, 0u);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

// A forked child inherits the parent's memory, the private handle table
// included; the handles in it still belong to the parent. Each row returns
// what the child got, which must be ERROR_INVALID_HANDLE.
struct ForkedUse {
  const char* name;
  // A plain function pointer is enough because the rows' lambdas capture nothing. Each row uses
  // one of the two handles and ignores the other.
  APIRET (*use)(HEV hev, HMTX hmtx);
};

// Has to stand in the same namespace as ForkedUse, where the test library finds it by argument
// type.
void PrintTo(const ForkedUse& row, std::ostream* out) { *out << row.name; }

class PrivateHandlesInAForkedChild : public ::testing::TestWithParam<ForkedUse> {};

TEST_P(PrivateHandlesInAForkedChild, AreRefused) {
  HEV hev = 0;
  HMTX hmtx = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE32), NO_ERROR);
  ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, FALSE32), NO_ERROR);
  const ForkedUse row = GetParam();
  // The fork copies hev and hmtx along with the rest of the memory, so the lambda can use them
  // directly and no arguments have to be passed.
  auto child = testing_support::ChildProcess::forkRunning(
      [&] { return static_cast<int>(row.use(hev, hmtx)); });
  EXPECT_EQ(child.wait(10000), static_cast<int>(ERROR_INVALID_HANDLE))
      << "what the child's " << row.name << " of a parent's handle returned";
  ULONG posts = 1;
  EXPECT_EQ(DosQueryEventSem(hev, &posts), NO_ERROR);
  EXPECT_EQ(posts, 0u) << "the parent's event is untouched";
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Uses, PrivateHandlesInAForkedChild,
    ::testing::Values(ForkedUse{"OpenByHandle",
                                [](HEV hev, HMTX) {
                                  HEV opened = hev;
                                  return DosOpenEventSem(nullptr, &opened);
                                }},
                      ForkedUse{"Post", [](HEV hev, HMTX) { return DosPostEventSem(hev); }},
                      ForkedUse{"Close", [](HEV hev, HMTX) { return DosCloseEventSem(hev); }},
                      ForkedUse{"MutexRequest",
                                [](HEV, HMTX hmtx) { return DosRequestMutexSem(hmtx, 0); }}),
    [](const ::testing::TestParamInfo<ForkedUse>& row) { return std::string(row.param.name); });

// The child's own private semaphores work as anywhere else.
TEST(EventSemPrivate, AForkedChildCreatesAndUsesItsOwn) {
  // Created before the fork, so that the child starts with an inherited table that already holds a
  // handle.
  HEV parents = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &parents, 0, FALSE32), NO_ERROR);
  auto child = testing_support::ChildProcess::forkRunning([] {
    HEV own = 0;
    APIRET rc = DosCreateEventSem(nullptr, &own, 0, FALSE32);
    // Each step runs only if the one before succeeded, so the child returns the first error, or 0
    // when all four calls worked.
    if (rc == NO_ERROR) rc = DosPostEventSem(own);
    if (rc == NO_ERROR) rc = DosWaitEventSem(own, 0);
    if (rc == NO_ERROR) rc = DosCloseEventSem(own);
    return static_cast<int>(rc);
  });
  EXPECT_EQ(child.wait(10000), 0);
  EXPECT_EQ(DosCloseEventSem(parents), NO_ERROR);
}

}  // namespace
