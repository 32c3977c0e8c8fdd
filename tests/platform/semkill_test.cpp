// A thread killed inside a semaphore wait leaves it cleanly: the semaphore
// can be closed at once and keeps working.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dosprocess.h"
#include "platform/dossemaphores.h"

namespace {

// Starts a thread that blocks on one semaphore, kills it, and then checks that the semaphores it
// could have touched still work and close without error. The same test body runs for an event
// wait, a mutex request and a mux-wait, with Target carrying the handles and the chosen wait to
// the thread. Its two flags frame the blocking call, so the test knows when to kill and whether
// the call came back.
enum class Wait { Event, Mutex, MuxWait };

const char* nameOf(Wait wait) {
  switch (wait) {
    case Wait::Event:
      return "EventWait";
    case Wait::Mutex:
      return "MutexRequest";
    case Wait::MuxWait:
      break;
  }
  return "MuxWaitWait";
}

// Rows print as their names in test lists and failure lines.
void PrintTo(Wait wait, std::ostream* os) { *os << nameOf(wait); }

struct Target {
  HEV hev = 0;
  HMTX hmtx = 0;
  HMUX hmux = 0;
  Wait wait = Wait::Event;
  // Set before the blocking call, so true means the thread is about to wait, not that it already
  // sleeps. Both flags are atomic because two threads use them.
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
};

void waitForever(std::uintptr_t param) {
  auto& target = *reinterpret_cast<Target*>(param);
  target.entered = true;
  ULONG user = 0;
  switch (target.wait) {
    case Wait::Event:
      DosWaitEventSem(target.hev, SEM_INDEFINITE_WAIT);
      break;
    case Wait::Mutex:
      DosRequestMutexSem(target.hmtx, SEM_INDEFINITE_WAIT);
      break;
    case Wait::MuxWait:
      DosWaitMuxWaitSem(target.hmux, SEM_INDEFINITE_WAIT, &user);
      break;
  }
  target.returned = true;
}

class KilledWaiter : public testing::TestWithParam<Wait> {};

TEST_P(KilledWaiter, LeavesTheSemaphoreClosableAndWorking) {
  Target target;
  target.wait = GetParam();
  ASSERT_EQ(DosCreateEventSem(nullptr, &target.hev, 0, FALSE32), NO_ERROR);
  // Created owned by the test thread, so the other thread's request has to block.
  ASSERT_EQ(DosCreateMutexSem(nullptr, &target.hmtx, 0, TRUE32), NO_ERROR);
  // The event stays unposted until after the kill, so neither the event wait nor the mux-wait over
  // it can be satisfied.
  SEMRECORD record{target.hev, 1};
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &target.hmux, 1, &record, DCMW_WAIT_ANY), NO_ERROR);
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(&tid, waitForever, reinterpret_cast<std::uintptr_t>(&target),
                            CREATE_READY, 64 * 1024),
            NO_ERROR);
  while (!target.entered.load()) std::this_thread::yield();
  // The thread works on target through a pointer into this stack frame, so it must have ended
  // before the test returns.
  ASSERT_EQ(DosKillThread(tid), NO_ERROR);
  EXPECT_FALSE(target.returned.load()) << "the wait did not return normally";

  EXPECT_EQ(DosCloseMuxWaitSem(target.hmux), NO_ERROR);
  // The mutex is still the creator's, and no waiter is left behind on it.
  ULONG count = 0;
  ASSERT_EQ(DosQueryMutexSem(target.hmtx, nullptr, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(DosReleaseMutexSem(target.hmtx), NO_ERROR);
  // A zero limit turns a mutex that is still taken into an error instead of a hang.
  EXPECT_EQ(DosRequestMutexSem(target.hmtx, 0), NO_ERROR);
  EXPECT_EQ(DosReleaseMutexSem(target.hmtx), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(target.hmtx), NO_ERROR);
  EXPECT_EQ(DosPostEventSem(target.hev), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(target.hev), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Waits, KilledWaiter,
                         testing::Values(Wait::Event, Wait::Mutex, Wait::MuxWait),
                         [](const testing::TestParamInfo<Wait>& row) { return nameOf(row.param); });

}  // namespace
