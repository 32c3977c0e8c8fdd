/*
 * Checks mutex semaphores by who may take, release and close them, and what each call answers. A
 * fixture gives most tests a fresh unowned mutex, and since ownership belongs to a thread, other
 * owners are played by short-lived threads. A thread that ends while owning counts as a dead
 * owner, which some tests cause on purpose. The last tests make their own mutexes, to race a close
 * against requests and to start with an owned one.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dossemaphores.h"
#include "sem_test_support.h"

namespace {

class MutexSem : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, FALSE32), NO_ERROR); }
  // Every request needs its own release, and an owned mutex cannot be closed, so this releases
  // until refused. If the test thread owns nothing, the first call is refused and the loop ends at
  // once.
  void TearDown() override {
    while (DosReleaseMutexSem(hmtx) == NO_ERROR) {
    }
    EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
  }
  // Runs f on another thread and returns its result (bounded).
  template <class F>
  APIRET onOtherThread(F f) {
    // The async policy forces a real new thread, and the future waits for it to finish before this
    // function returns. Whatever mutex f leaves owned therefore has a dead owner by then.
    auto result = std::async(std::launch::async, f);
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
  }
  HMTX hmtx = 0;
};

TEST_F(MutexSem, OwnerRequestsRecursivelyAndReleasesEachRequest) {
  // The nonzero start values prove that the query writes zeros for an unowned mutex and does not
  // just leave the variables alone.
  PID pid = 1;
  TID tid = 1;
  ULONG count = 1;
  ASSERT_EQ(DosQueryMutexSem(hmtx, &pid, &tid, &count), NO_ERROR);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(tid, 0u);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_IMMEDIATE_RETURN), NO_ERROR);
  ASSERT_EQ(DosRequestMutexSem(hmtx, SEM_INDEFINITE_WAIT), NO_ERROR);
  ASSERT_EQ(DosQueryMutexSem(hmtx, &pid, nullptr, &count), NO_ERROR);
  EXPECT_EQ(pid, static_cast<PID>(getpid()));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(DosCloseMutexSem(hmtx), ERROR_SEM_BUSY) << "owned by the caller";
  EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  // A wait of 0 only tries, so ERROR_TIMEOUT here means that another thread still owns the mutex.
  EXPECT_EQ(onOtherThread([&] { return DosRequestMutexSem(hmtx, 0); }), ERROR_TIMEOUT)
      << "one release of two keeps it owned";
  EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosReleaseMutexSem(hmtx), ERROR_NOT_OWNER);
}

TEST_F(MutexSem, OnlyTheOwnerReleases) {
  ASSERT_EQ(DosRequestMutexSem(hmtx, 0), NO_ERROR);
  EXPECT_EQ(onOtherThread([&] { return DosReleaseMutexSem(hmtx); }), ERROR_NOT_OWNER);
  APIRET rc = NO_ERROR;
  const long ms =
      semtest::elapsedMs([&] { rc = onOtherThread([&] { return DosRequestMutexSem(hmtx, 60); }); });
  EXPECT_EQ(rc, ERROR_TIMEOUT);
  // One below the limit of 60 leaves room for rounding, and the wide upper bound leaves room for a
  // busy machine and the start of the thread.
  EXPECT_GE(ms, 59);
  EXPECT_LT(ms, 1500);
}

TEST_F(MutexSem, BlockedRequesterGetsItOnRelease) {
  ASSERT_EQ(DosRequestMutexSem(hmtx, 0), NO_ERROR);
  std::atomic<int> tid{0};
  auto requester = std::async(std::launch::async, [&] {
    // Published before the request, so the test thread knows which thread to watch.
    tid = semtest::kernelTid();
    APIRET rc = DosRequestMutexSem(hmtx, 10000);
    if (rc == NO_ERROR) rc = DosReleaseMutexSem(hmtx);
    return rc;
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Releasing earlier could let the requester find a free mutex, and the wake-up of a blocked one
  // would go untested.
  ASSERT_TRUE(semtest::waitUntilAsleep(tid));
  ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  ASSERT_EQ(requester.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(requester.get(), NO_ERROR);
}

TEST_F(MutexSem, OwnerThreadDeathIsReportedOnceAndTheMutexStaysUsable) {
  ASSERT_EQ(onOtherThread([&] { return DosRequestMutexSem(hmtx, 0); }), NO_ERROR);
  // The code is a warning, not a refusal: the caller now owns the mutex and must release it, as
  // the count of 1 below shows.
  EXPECT_EQ(DosRequestMutexSem(hmtx, 2000), ERROR_SEM_OWNER_DIED);
  ULONG count = 0;
  PID pid = 0;
  ASSERT_EQ(DosQueryMutexSem(hmtx, &pid, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 1u) << "the caller owns it after the owner died";
  EXPECT_EQ(pid, static_cast<PID>(getpid()));
  ASSERT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  // The next owner gets plain NO_ERROR, so the death is not reported a second time.
  EXPECT_EQ(onOtherThread([&] {
              APIRET rc = DosRequestMutexSem(hmtx, 0);
              if (rc == NO_ERROR) rc = DosReleaseMutexSem(hmtx);
              return rc;
            }),
            NO_ERROR);
}

TEST_F(MutexSem, WaitingRequesterNoticesOwnerDeath) {
  std::promise<void> owned;
  std::promise<void> die;
  std::thread owner([&] {
    DosRequestMutexSem(hmtx, 0);
    owned.set_value();
    die.get_future().wait();
  });
  owned.get_future().wait();
  auto requester = std::async(std::launch::async, [&] { return DosRequestMutexSem(hmtx, 10000); });
  // Nothing waits for the requester to block, so the owner may end before or during the request;
  // both orders must give the same answer.
  die.set_value();
  owner.join();
  ASSERT_EQ(requester.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(requester.get(), ERROR_SEM_OWNER_DIED);
  // The requester's thread has ended while owning it in turn.
  EXPECT_EQ(DosRequestMutexSem(hmtx, 2000), ERROR_SEM_OWNER_DIED);
}

TEST_F(MutexSem, ExcludesConcurrentOwners) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  long counter = 0;  // deliberately plain: the mutex alone protects it
  std::vector<std::future<APIRET>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kRounds; ++i) {
        if (const APIRET rc = DosRequestMutexSem(hmtx, 10000); rc != NO_ERROR) return rc;
        // Without exclusion two threads could read the same value and lose an increment, and the
        // total would fall short of 4 * 2000 = 8000.
        ++counter;
        if (const APIRET rc = DosReleaseMutexSem(hmtx); rc != NO_ERROR) return rc;
      }
      return NO_ERROR;
    }));
  }
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(worker.get(), NO_ERROR);
  }
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// Uncontended requests and releases hold no counted reference, so a close
// must still never complete while a thread owns the mutex, and a request on
// the closed handle must never take the mutex that reuses its slot.
TEST(MutexSemClose, RacingRequestsEitherOwnUntilTheirReleaseOrAreRefused) {
  constexpr int kThreads = 3;
  HMTX old = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &old, 0, FALSE32), NO_ERROR);
  std::atomic<bool> closed{false};
  std::atomic<long> taken{0};
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&]() -> std::string {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Set for good: once a worker has been refused, a later success would mean that the old
      // handle reached another mutex.
      bool refused = false;
      for (long i = 0; i < 5'000'000 && std::chrono::steady_clock::now() < end; ++i) {
        const APIRET rc = DosRequestMutexSem(old, 0);
        if (rc == ERROR_INVALID_HANDLE) {
          refused = true;
          // Workers keep trying the dead handle until the flag is set, so they are still at it
          // while new mutexes pass through the slot.
          if (closed.load()) return "";
          continue;
        }
        if (rc == ERROR_TIMEOUT) continue;
        if (rc != NO_ERROR) return "a request answered " + std::to_string(rc);
        if (refused) return "a request took the mutex after one was refused";
        taken.fetch_add(1);
        if (const APIRET released = DosReleaseMutexSem(old); released != NO_ERROR)
          return "the owner's release answered " + std::to_string(released);
        std::this_thread::yield();  // gaps in which the close can succeed
      }
      return "the closed handle was never refused";
    }));
  }
  // The close starts only after 20000 successful takes, or ten seconds, so that it meets requests
  // already in full swing.
  const auto busy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.load() < 20000 && std::chrono::steady_clock::now() < busy) std::this_thread::yield();
  APIRET rc = ERROR_SEM_BUSY;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // ERROR_SEM_BUSY is the right answer while a worker owns the mutex, so the close is repeated
  // until it falls into a gap.
  while (rc == ERROR_SEM_BUSY && std::chrono::steady_clock::now() < giveUp) {
    rc = DosCloseMutexSem(old);
  }
  ASSERT_EQ(rc, NO_ERROR);
  // Around the table until a new mutex takes the old one's slot.
  HMTX reused = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &reused, 0, FALSE32), NO_ERROR);
  // The low 12 bits of a handle are compared as its slot. They have 4096 values, so 8192 tries
  // allow two full rounds.
  for (int i = 0; i < 8192 && (reused & 0xFFFu) != (old & 0xFFFu); ++i) {
    ASSERT_EQ(DosCloseMutexSem(reused), NO_ERROR);
    ASSERT_EQ(DosCreateMutexSem(nullptr, &reused, 0, FALSE32), NO_ERROR);
  }
  ASSERT_EQ(reused & 0xFFFu, old & 0xFFFu);
  // Set only after the slot is taken again; setting it sooner would let the workers leave before
  // the dangerous moment.
  closed = true;
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(worker.get(), "");
  }
  ULONG count = 1;
  ASSERT_EQ(DosQueryMutexSem(reused, nullptr, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 0u) << "no request on the old handle took the new mutex";
  EXPECT_EQ(DosCloseMutexSem(reused), NO_ERROR);
}

TEST(MutexSemCreate, InitiallyOwnedByTheCreator) {
  HMTX hmtx = 0;
  ASSERT_EQ(DosCreateMutexSem(nullptr, &hmtx, 0, TRUE32), NO_ERROR);
  ULONG count = 0;
  ASSERT_EQ(DosQueryMutexSem(hmtx, nullptr, nullptr, &count), NO_ERROR);
  EXPECT_EQ(count, 1u);
  // One output is enough, as above, but a query that asks for nothing is refused.
  EXPECT_EQ(DosQueryMutexSem(hmtx, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosReleaseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
  EXPECT_EQ(DosRequestMutexSem(hmtx, 0), ERROR_INVALID_HANDLE);
}

}  // namespace
