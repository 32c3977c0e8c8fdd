// NThread and NMemberThread: stack sizes, start, suspend, resume, kill, wait.
#include "nlos2bas/thread.h"

#include <atomic>
#include <functional>
#include <memory>

#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/dossemaphores.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// A thread that runs a given body; by default it sleeps in steps until told to stop.
class Probe : public NThread {
 public:
  // Starts unsuspended by default, so body and stop must be set before start.
  explicit Probe(ULONG stackKb = 0, BOOL32 suspendedStart = 0) : NThread(stackKb, suspendedStart) {}
  ~Probe() override = default;

  std::atomic<bool> stop{false};
  // Counted before the body is called, so 0 proves that the thread never entered runThread, and a
  // restart adds one.
  std::atomic<int> runs{0};
  std::function<void()> body = [this] {
    while (!stop.load()) DosSleep(1);
  };

  ULONG runThread() override {
    runs.fetch_add(1);
    body();
    return 0;
  }
};

constexpr ULONG kBoundedMs = 5000;

// Looks without waiting: a semaphore not yet posted gives a timeout, hence false.
bool endPosted(const NThread& thread) {
  return DosWaitEventSem(thread.endSemaphore(), SEM_IMMEDIATE_RETURN) == NO_ERROR;
}

// For threads that may have ended before the test looks: wait answers 83
// then, so the end semaphore is what tells.
bool ended(const NThread& thread) {
  return DosWaitEventSem(thread.endSemaphore(), kBoundedMs) == NO_ERROR;
}

// kb is the size asked for, bytes the size that must result, and status the answer of
// setStackSize.
struct StackRow {
  const char* name;
  ULONG kb;
  ULONG bytes;
  STATUS status;
};

class NThreadStackSize : public testing::TestWithParam<StackRow> {};

TEST_P(NThreadStackSize, FollowsTheRule) {
  const StackRow& row = GetParam();
  Probe probe;
  EXPECT_EQ(probe.setStackSize(row.kb), row.status);
  EXPECT_EQ(probe.stackBytes(), row.bytes);
  // A constructor cannot return a status, so only the resulting size shows that it follows the
  // same rule.
  const Probe constructed(row.kb);
  EXPECT_EQ(constructed.stackBytes(), row.bytes);
}

// Tells the caller that the size in use is not the one asked for. The call has still set a usable
// size.
constexpr STATUS kReplaced = makeStatus(nst::STACK_SIZE_REPLACED);

// Sizes under 8192 bytes become the default, others go up to the next 4096. 9 KB is 9216 bytes and
// becomes 12288. 4194303 KB is 0xFFFFFC00 bytes, where rounding up would pass 32 bits, so it goes
// down to 0xFFFFF000.
INSTANTIATE_TEST_SUITE_P(
    Rows, NThreadStackSize,
    testing::Values(StackRow{"ZeroIsTheDefault", 0, 16384, 0},
                    StackRow{"OneKbIsTooSmall", 1, 16384, kReplaced},
                    StackRow{"SevenKbIsTooSmall", 7, 16384, kReplaced},
                    StackRow{"EightKbIsTheMinimum", 8, 8192, 0},
                    StackRow{"NineKbRoundsUp", 9, 12288, kReplaced},
                    StackRow{"TwelveKbIsTaken", 12, 12288, 0},
                    // The top page cannot be rounded up to: it stays the largest.
                    StackRow{"LargestRoundsDown", 4194303, 0xFFFFF000u, kReplaced},
                    // 4 GB wraps to 0 bytes in 32 bits: too small.
                    StackRow{"WrapsToZero", 4194304, 16384, kReplaced}),
    [](const testing::TestParamInfo<StackRow>& row) { return row.param.name; });

struct DefaultRow {
  const char* name;
  ULONG bytes;
  BOOL32 taken;
};

class NThreadDefaultStack : public testing::TestWithParam<DefaultRow> {
 protected:
  // The default is shared by all NThread objects, so a row that changes it would alter the sizes
  // expected in later tests.
  void TearDown() override { NThread::setDefaultStackSize(NThread::kInitialDefaultStackSize); }
};

TEST_P(NThreadDefaultStack, TakesOnlyWholePagesFrom8K) {
  const DefaultRow& row = GetParam();
  EXPECT_EQ(NThread::setDefaultStackSize(row.bytes), row.taken);
  // A refused value must leave the earlier default in place, which is 16384 because TearDown
  // restores it after each row.
  EXPECT_EQ(NThread::defaultStackSize(), row.taken != 0 ? row.bytes : 16384u);
  EXPECT_EQ(Probe(0).stackBytes(), NThread::defaultStackSize());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NThreadDefaultStack,
    testing::Values(DefaultRow{"TwelveK", 12288, 1}, DefaultRow{"EightK", 8192, 1},
                    DefaultRow{"FourKIsTooSmall", 4096, 0},
                    DefaultRow{"NotAPageMultiple", 12289, 0}, DefaultRow{"Zero", 0, 0}),
    [](const testing::TestParamInfo<DefaultRow>& row) { return row.param.name; });

TEST(NThread, OperationsBeforeStartAnswerNotRunning) {
  Probe probe;
  const STATUS notRunning = makeStatus(nst::NOT_RUNNING);
  EXPECT_EQ(probe.resume(), notRunning);
  EXPECT_EQ(probe.kill(), notRunning);
  EXPECT_EQ(probe.wait(0), notRunning);
  // Even a wait without limit must return here, since no thread exists that could end it.
  EXPECT_EQ(probe.wait(SEM_INDEFINITE_WAIT), notRunning);
  EXPECT_EQ(probe.enterCritSec(), notRunning);
  EXPECT_EQ(probe.exitCritSec(), notRunning);
  EXPECT_EQ(probe.setPriority(PRTYC_REGULAR, 1), notRunning);
  EXPECT_EQ(probe.changePriority(1), notRunning);
  EXPECT_EQ(probe.priorityClass(), 0u);
  EXPECT_EQ(probe.priorityLevel(), 0u);
  // The handle stays 0 until a start.
  EXPECT_EQ(probe.endSemaphore(), 0u);
}

TEST(NThread, StartedThreadRunsAndEndsPostingTheEnd) {
  Probe probe;
  // Lingers after the stop so that the wait below begins before the end.
  probe.body = [&probe] {
    while (!probe.stop.load()) DosSleep(1);
    // Keeps the thread alive for a while after stop, because wait answers that nothing runs if the
    // thread is already gone.
    DosSleep(200);
  };
  ASSERT_EQ(probe.start(), nst::OK);
  EXPECT_EQ(probe.isStarted(), 1u);
  EXPECT_NE(probe.threadId(), 0u);
  EXPECT_EQ(probe.start(), makeStatus(nst::ALREADY_STARTED));
  // The stack belongs to the thread now running, so its size is refused until that thread has
  // ended.
  EXPECT_EQ(probe.setStackSize(64), makeStatus(nst::ALREADY_STARTED));
  EXPECT_EQ(probe.wait(0), makeStatus(nst::TIMED_OUT));
  EXPECT_EQ(probe.priorityClass(), PRTYC_REGULAR);  // of the thread that called start
  EXPECT_EQ(probe.priorityLevel(), 0u);
  probe.stop = true;
  EXPECT_EQ(probe.wait(kBoundedMs), nst::OK);
  EXPECT_TRUE(endPosted(probe));
  // The end clears the started mark, the id and the priority, so the object answers as it did
  // before its start.
  EXPECT_EQ(probe.isStarted(), 0u);
  EXPECT_EQ(probe.threadId(), 0u);
  EXPECT_EQ(probe.priorityClass(), 0u);
  EXPECT_EQ(probe.resume(), makeStatus(nst::NOT_RUNNING));
}

TEST(NThread, StartsAgainAfterTheEndWithTheEndReset) {
  Probe probe;
  probe.stop = true;
  ASSERT_EQ(probe.start(), nst::OK);
  ASSERT_TRUE(ended(probe));
  const HEV end = probe.endSemaphore();
  // Keeps the second run in its loop. If it ended at once, the end would be posted again and the
  // check for the reset below would fail.
  probe.stop = false;
  ASSERT_EQ(probe.start(), nst::OK);
  // The semaphore is reset, not replaced, so a handle taken during the first run stays valid for
  // the second.
  EXPECT_EQ(probe.endSemaphore(), end);
  EXPECT_FALSE(endPosted(probe));
  probe.stop = true;
  EXPECT_TRUE(ended(probe));
  EXPECT_EQ(probe.runs.load(), 2);
}

TEST(NThread, WaitWithoutLimitWaitsForTheThreadItself) {
  Probe probe;
  ASSERT_EQ(probe.start(), nst::OK);
  probe.stop = true;
  EXPECT_EQ(probe.wait(SEM_INDEFINITE_WAIT), nst::OK);
  EXPECT_EQ(probe.threadId(), 0u);
}

TEST(NThread, SuspendBeforeStartCreatesItSuspended) {
  Probe probe;
  // Suspend is accepted without a thread, unlike the other operations: it only marks how the next
  // start creates it.
  EXPECT_EQ(probe.suspend(), nst::OK);
  EXPECT_EQ(probe.startsSuspended(), 1u);
  // Lets the body finish straight after the resume. Until then runs must stay 0 although start has
  // succeeded.
  probe.stop = true;
  ASSERT_EQ(probe.start(), nst::OK);
  EXPECT_EQ(probe.isSuspended(), 1u);
  EXPECT_EQ(probe.wait(0), makeStatus(nst::TIMED_OUT));
  EXPECT_EQ(probe.runs.load(), 0);
  EXPECT_EQ(probe.resume(), nst::OK);
  EXPECT_EQ(probe.isSuspended(), 0u);
  EXPECT_TRUE(ended(probe));
  EXPECT_EQ(probe.runs.load(), 1);
}

TEST(NThread, ResumeOfARunningThreadGivesOrigin90) {
  Probe probe;
  ASSERT_EQ(probe.start(), nst::OK);
  // The status carries two parts: the code for a failed system call and, as its origin, the
  // system's own error. The failed resume must not change the suspended mark.
  EXPECT_EQ(probe.resume(), makeStatus(nst::SYSTEM_CALL_FAILED, ERROR_NOT_FROZEN));
  EXPECT_EQ(probe.isSuspended(), 0u);
  ASSERT_EQ(probe.suspend(), nst::OK);
  EXPECT_EQ(probe.isSuspended(), 1u);
  EXPECT_EQ(probe.resume(), nst::OK);
  probe.stop = true;
  EXPECT_TRUE(ended(probe));
}

TEST(NThread, KillOfASuspendedThreadClearsItAndPostsTheEnd) {
  // Stack size 0 takes the default, and the 1 makes the thread start suspended.
  Probe probe(0, 1);
  ASSERT_EQ(probe.start(), nst::OK);
  EXPECT_EQ(probe.kill(), nst::OK);
  EXPECT_EQ(probe.isStarted(), 0u);
  EXPECT_EQ(probe.isSuspended(), 0u);
  EXPECT_EQ(probe.threadId(), 0u);
  // The killed thread never ran, so it cannot have reached a normal end. Whoever waits for the end
  // must be released all the same.
  EXPECT_TRUE(endPosted(probe));
  EXPECT_EQ(probe.runs.load(), 0);
  EXPECT_EQ(probe.kill(), makeStatus(nst::NOT_RUNNING));
}

// The owner frees the object as soon as the kill returns.
TEST(NThread, DeleteRightAfterKill) {
  // Nothing waits for the body to begin, so across the rounds the kill may meet the thread at
  // different points of its start.
  for (int round = 0; round < 20; ++round) {
    auto probe = std::make_unique<Probe>();
    ASSERT_EQ(probe->start(), nst::OK);
    ASSERT_EQ(probe->kill(), nst::OK);
    probe.reset();
  }
}

TEST(NThread, DestructorKillsARunningThread) {
  // Declared outside the inner block so that it outlives the probe, whose body writes to it by
  // reference.
  std::atomic<bool> sleeping{false};
  {
    Probe probe;
    probe.body = [&] {
      sleeping = true;
      DosSleep(SEM_INDEFINITE_WAIT);
    };
    ASSERT_EQ(probe.start(), nst::OK);
    for (int i = 0; i < 5000 && !sleeping.load(); ++i) DosSleep(1);
    // Makes sure that the destructor at the end of this block meets a thread in an endless sleep,
    // which no stop flag could end.
    ASSERT_TRUE(sleeping.load());
  }
  // Getting here is the result: the destructor returned although the body never would.
  SUCCEED();
}

TEST(NThread, CriticalSectionAndPriorityOfAStartedThread) {
  Probe probe;
  ASSERT_EQ(probe.start(), nst::OK);
  EXPECT_EQ(probe.enterCritSec(), nst::OK);
  // Entries are counted: two enters need two exits, and the third exit fails because the section
  // is no longer held.
  EXPECT_EQ(probe.enterCritSec(), nst::OK);
  EXPECT_EQ(probe.exitCritSec(), nst::OK);
  EXPECT_EQ(probe.exitCritSec(), nst::OK);
  EXPECT_EQ(probe.exitCritSec(), makeStatus(nst::SYSTEM_CALL_FAILED, ERROR_NOT_OWNER));
  EXPECT_EQ(probe.setPriority(PRTYC_IDLETIME, 3), nst::OK);
  // A change relative to the level just set, 3, so the request is for one step down.
  EXPECT_EQ(probe.changePriority(-1), nst::OK);
  // 9 is not a valid priority class, and the system's refusal comes back as the origin of the
  // status.
  EXPECT_EQ(probe.setPriority(9, 0), makeStatus(nst::SYSTEM_CALL_FAILED, ERROR_INVALID_PARAMETER));
  probe.stop = true;
  EXPECT_TRUE(ended(probe));
}

}  // namespace
