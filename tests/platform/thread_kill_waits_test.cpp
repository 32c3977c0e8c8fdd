// A kill ends a thread in each kind of platform wait.
#include <atomic>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/dosprocess.h"
#include "platform/dossemaphores.h"
#include "platform/sockets.h"
#include "thread_support.h"

using thread_testing::Body;
using thread_testing::eventually;
using thread_testing::SetOnExit;
using thread_testing::startThread;

namespace {

using testing_support::PrintTo;  // rows print as their names

constexpr int kSockDgram = 2;

struct BlockingWait {
  std::string name;
  // Sets `ready`, then blocks in the wait; returns only if the wait ends.
  std::function<void(std::atomic<bool>& ready)> block;
};

// The semaphore starts unposted and nothing here posts it, so the wait has no way to end by
// itself.
void waitOnEvent(std::atomic<bool>& ready) {
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE32), NO_ERROR);
  // A killed thread does not reach a statement placed after the wait, so the handle is closed by a
  // destructor, which runs while the stack unwinds.
  struct Close {
    HEV hev;
    ~Close() { DosCloseEventSem(hev); }
  } closer{hev};
  ready = true;
  DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
}

void waitInSelect(std::atomic<bool>& ready) {
  const int s = os2::socket(os2::kAfInet, kSockDgram, 0);
  ASSERT_GE(s, 0);
  struct Close {
    int s;
    ~Close() { os2::soclose(s); }
  } closer{s};
  os2::fd_set readSet;
  os2::fdZero(&readSet);
  os2::fdSet(s, &readSet);
  ready = true;
  // The first argument is the highest descriptor plus one, and the null timeout sets no limit. No
  // data is sent to the socket, so it does not become readable.
  os2::select(s + 1, &readSet, nullptr, nullptr, nullptr);
}

void sleepLong(std::atomic<bool>& ready) {
  ready = true;
  DosSleep(SEM_INDEFINITE_WAIT);
}

class ThreadKillIn : public testing::TestWithParam<BlockingWait> {};

TEST_P(ThreadKillIn, EndsTheThreadAndRunsItsDestructors) {
  std::atomic<bool> ready{false};
  std::atomic<bool> unwound{false};
  std::atomic<bool> returned{false};
  Body body{[&] {
    // Declared before the blocking call so that unwinding has to pass through its destructor.
    const SetOnExit onExit{unwound};
    GetParam().block(ready);
    returned = true;
  }};
  TID tid = 0;
  ASSERT_EQ(startThread(body, tid), NO_ERROR);
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  // `ready` is set just before the wait, so the kill may arrive shortly before the thread blocks;
  // the same results are expected either way.
  EXPECT_EQ(DosKillThread(tid), NO_ERROR);
  // Checked without polling: the kill is expected to return only after the thread's destructors
  // have run.
  EXPECT_TRUE(unwound.load());
  EXPECT_FALSE(returned.load());
}

INSTANTIATE_TEST_SUITE_P(Waits, ThreadKillIn,
                         testing::Values(BlockingWait{"Sleep", sleepLong},
                                         BlockingWait{"EventSemaphore", waitOnEvent},
                                         BlockingWait{"Select", waitInSelect}),
                         [](const testing::TestParamInfo<BlockingWait>& row) {
                           return row.param.name;
                         });

}  // namespace
