// Thread creation, ids, information blocks, waiting for the end, priorities.
#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/dosprocess.h"
#include "platform/faults.h"
#include "platform/sockets.h"
#include "thread_support.h"

using thread_testing::Body;
using thread_testing::eventually;
using thread_testing::startThread;
using thread_testing::waitFor;

namespace {

// Reads the block of the calling thread, so a test that wants another thread's id must call this
// inside that thread's body.
TID ownTid() {
  PTIB tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  return tib->tib_ptib2->tib2_ultid;
}

ULONG ownPriority() {
  PTIB tib = nullptr;
  DosGetInfoBlocks(&tib, nullptr);
  return tib->tib_ptib2->tib2_ulpri;
}

// Linux lists one directory entry per system thread of the process here. Names that begin with a
// dot are the `.` and `..` entries and are left out.
int taskCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

}  // namespace

TEST(ThreadInfo, MainThreadIsOneAndProcessBlockNamesUs) {
  PPIB pib = nullptr;
  EXPECT_EQ(DosGetInfoBlocks(nullptr, &pib), NO_ERROR);
  EXPECT_EQ(pib->pib_ulpid, static_cast<ULONG>(getpid()));
  EXPECT_EQ(ownTid(), 1u);
  // The priority word holds the class in its high byte and the level in its low byte: class 2,
  // level 0.
  EXPECT_EQ(ownPriority(), 0x0200u);
}

TEST(ThreadCreate, RunsBodyWithItsOwnSmallIdAndEndsForTheWaiter) {
  std::atomic<TID> seen{0};
  Body body{[&] { seen = ownTid(); }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  EXPECT_GT(tid, 1u);
  EXPECT_LE(tid, 1024u);
  EXPECT_EQ(waitFor(tid), NO_ERROR);
  // Compared after the wait, when the body has surely stored its id.
  EXPECT_EQ(seen.load(), tid);
  // Its end stays observable until the id is reused.
  EXPECT_EQ(waitFor(tid), NO_ERROR);
}

TEST(ThreadCreate, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  Body body{[&] { ran = true; }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid, CREATE_SUSPENDED), NO_ERROR);
  // The no-wait form reports a thread that has not ended as busy; a blocking wait here would hang,
  // since the thread is not resumed until later.
  EXPECT_EQ(DosWaitThread(&tid, DCWW_NOWAIT), ERROR_BUSY);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(DosResumeThread(tid), NO_ERROR);
  EXPECT_EQ(waitFor(tid), NO_ERROR);
  EXPECT_TRUE(ran.load());
}

TEST(ThreadCreate, InjectedFaultCreatesNothing) {
  // The fault is armed for one creation. The first start uses it up and leaves `tid` at 0, and the
  // second start, with the same arguments, goes through.
  platform::failNext(platform::FaultSite::ThreadCreate, 1, ERROR_NOT_ENOUGH_MEMORY);
  std::atomic<bool> ran{false};
  Body body{[&] { ran = true; }};
  TID tid = 0;
  EXPECT_EQ(startThread(body, tid), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(tid, 0u);
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  EXPECT_EQ(waitFor(tid), NO_ERROR);
}

TEST(ThreadCreate, RefusesBadArguments) {
  TID tid = 0;
  Body body{[] {}};
  EXPECT_EQ(DosCreateThread(nullptr, thread_testing::runBody, 0, 0, 16384),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosCreateThread(&tid, nullptr, 0, 0, 16384), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(startThread(body, tid, 4), ERROR_INVALID_PARAMETER);
}

// More threads than the table holds, none of them waited for: each end
// frees its id and its system thread.
TEST(ThreadCreate, UnwaitedThreadsLeaveNothingBehind) {
  // A first thread lets a sanitizer start its own helper thread now, not
  // between the two counts.
  {
    TID tid = 0;
    Body first{[] {}};
    ASSERT_EQ(startThread(first, tid), NO_ERROR);
    waitFor(tid);
  }
  const int before = taskCount();
  std::atomic<int> ended{0};
  Body body{[&] { ended.fetch_add(1); }};
  // Ids go up to 1024, so 1500 starts can succeed only if ids of ended threads are used again.
  constexpr int kThreads = 1500;
  for (int i = 0; i < kThreads; ++i) {
    TID tid = 0;
    ASSERT_EQ(startThread(body, tid), NO_ERROR) << "thread " << i;
    // Lets the bodies catch up after every 64 starts, first at i = 63 when `ended` must reach 64,
    // so the number of live threads stays far below the size of the table.
    if (i % 64 == 63) {
      ASSERT_TRUE(eventually([&] { return ended.load() == i + 1; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return ended.load() == kThreads; }));
  // Polled because a body raises `ended` before its system thread is gone. Fewer tasks than before
  // are accepted too, as the first count may include a thread that was still on its way out.
  EXPECT_TRUE(eventually([&] { return taskCount() <= before; }));
}

// A thread waiting for its own end would never return, so the call must refuse it at once. Zero is
// refused as well and does not stand for any thread, and 5000 lies above the highest id.
TEST(ThreadWait, RefusesItselfAndUnknownIds) {
  TID self = ownTid();
  EXPECT_EQ(DosWaitThread(&self, DCWW_WAIT), ERROR_INVALID_THREADID);
  TID none = 0;
  EXPECT_EQ(DosWaitThread(&none, DCWW_WAIT), ERROR_INVALID_THREADID);
  TID tooBig = 5000;
  EXPECT_EQ(DosWaitThread(&tooBig, DCWW_WAIT), ERROR_INVALID_THREADID);
  EXPECT_EQ(DosWaitThread(nullptr, DCWW_WAIT), ERROR_INVALID_PARAMETER);
}

TEST(ThreadStack, DefaultStackCarriesTheCRuntime) {
  std::atomic<bool> done{false};
  // Formatting, time conversion and error text use far more stack than an empty body. `done` is
  // set last, so it proves that each call before it returned on a thread created with a 16384 byte
  // stack request.
  Body body{[&] {
    std::FILE* sink = std::fopen("/dev/null", "w");
    std::fprintf(sink, "%s %d %f %s\n", "formatted", 42, 3.25, std::strerror(ENOENT));
    std::fclose(sink);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    asctime_r(&local, text);
    os2::psock_errno("stack test, expected line");
    done = true;
  }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid, CREATE_READY, 16384), NO_ERROR);
  ASSERT_EQ(waitFor(tid), NO_ERROR);
  EXPECT_TRUE(done.load());
}

// The thread idles until `release` so that both calls reach it while it is alive. The first sets
// the idle class and level 25; the second keeps the class and adds 20, and 45 is clamped to 31.
TEST(ThreadPriority, RemembersClassAndClampedLevel) {
  std::atomic<ULONG> word{0};
  std::atomic<bool> release{false};
  Body body{[&] {
    while (!release.load()) DosSleep(1);
    word = ownPriority();
  }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_IDLETIME, 25, tid), NO_ERROR);
  EXPECT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 20, tid), NO_ERROR);
  release = true;
  ASSERT_EQ(waitFor(tid), NO_ERROR);
  EXPECT_EQ(word.load(), (PRTYC_IDLETIME << 8) | 31u);
}

// Thread id 0 means the caller. The level goes from 0 to 5, then 5 - 31 = -26 is clamped to 0,
// which also gives the main thread back the priority that other tests here expect.
TEST(ThreadPriority, OwnThreadLevelMovesByDelta) {
  ASSERT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, 5, 0), NO_ERROR);
  EXPECT_EQ(ownPriority(), 0x0205u);
  ASSERT_EQ(DosSetPriority(PRTYS_THREAD, PRTYC_NOCHANGE, -31, 0), NO_ERROR);
  EXPECT_EQ(ownPriority(), 0x0200u);
}

using testing_support::PrintTo;  // rows print as their names

struct BadPriority {
  const char* name;
  ULONG scope;
  ULONG priorityClass;
  LONG delta;
  ULONG id;
  APIRET expected;
};

class ThreadPriorityRefuses : public testing::TestWithParam<BadPriority> {};

TEST_P(ThreadPriorityRefuses, WithTheRightCode) {
  const BadPriority& row = GetParam();
  EXPECT_EQ(DosSetPriority(row.scope, row.priorityClass, row.delta, row.id), row.expected);
  // A refused call must leave the caller's priority as it was.
  EXPECT_EQ(ownPriority(), 0x0200u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ThreadPriorityRefuses,
    testing::Values(BadPriority{"ClassAboveFour", PRTYS_THREAD, 5, 0, 0, ERROR_INVALID_PARAMETER},
                    BadPriority{"DeltaAbove31", PRTYS_THREAD, 0, 32, 0, ERROR_INVALID_PARAMETER},
                    BadPriority{"DeltaBelowMinus31", PRTYS_THREAD, 0, -32, 0,
                                ERROR_INVALID_PARAMETER},
                    BadPriority{"UnknownScope", 3, 0, 1, 0, ERROR_INVALID_PARAMETER},
                    BadPriority{"OtherProcess", PRTYS_PROCESS, 0, 1, 1, ERROR_INVALID_PARAMETER},
                    BadPriority{"UnknownThread", PRTYS_THREAD, 0, 1, 999, ERROR_INVALID_THREADID}),
    [](const testing::TestParamInfo<BadPriority>& row) { return row.param.name; });
