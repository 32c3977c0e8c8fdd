// Queues within one process: names, ordering, element codes, arming, owner
// rules and handles.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/namespace.h"
#include "named_rows.h"
#include "platform/dosqueues.h"
#include "platform/dossemaphores.h"
#include "platform/faults.h"
#include "queues/queue_state.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// One element as a read or peek reports it.
struct Got {
  APIRET rc = 0;
  REQUESTDATA request{};
  ULONG length = 0;
  PVOID data = nullptr;
  BYTE priority = 0;
  // Set only through peekQueue, as the identifier of the element found. Results of readQueue leave
  // it 0.
  ULONG element = 0;
};

// With the defaults it takes the next element in queue order and returns at once. A nonzero
// element takes just that one, wherever it stands.
Got readQueue(HQUEUE hq, ULONG element = 0, BOOL32 wait = DCWW_NOWAIT, HEV hev = 0) {
  Got got;
  got.rc =
      DosReadQueue(hq, &got.request, &got.length, &got.data, element, wait, &got.priority, hev);
  return got;
}

// The element goes in as the one to look past and comes back as the one found, so passing a
// result's element to the next call walks the queue. 0 starts at the front.
Got peekQueue(HQUEUE hq, ULONG element, BOOL32 wait = DCWW_NOWAIT, HEV hev = 0) {
  Got got;
  got.element = element;
  got.rc = DosPeekQueue(hq, &got.request, &got.length, &got.data, &got.element, wait, &got.priority,
                        hev);
  return got;
}

// Makes a recognisable payload out of a small number. The tests only compare these pointers and
// must never dereference them.
PVOID tag(std::uintptr_t n) { return reinterpret_cast<PVOID>(n); }

// Gives each test its own open priority queue and closes it afterwards.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the queue name, so tests of this fixture don't meet in
    // one queue. For a parameterised test it includes the row's label.
    name_ = "\\QUEUES\\karvo\\" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_EQ(DosCreateQueue(&hq, QUE_PRIORITY, name_.c_str()), NO_ERROR);
  }
  void TearDown() override {
    // A test that closes the queue itself sets hq to 0, otherwise this second close would fail the
    // test.
    if (hq != 0) {
      EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
    }
  }
  std::string name_;
  HQUEUE hq = 0;
};

TEST_F(Queue, PriorityOrderThenFifoWithinAPriority) {
  const struct {
    std::uintptr_t address;
    ULONG priority;
  } writes[] = {{1, 0}, {2, 7}, {3, 15}, {4, 7}, {5, 0}, {6, 200}};
  for (const auto& w : writes) {
    // User data and length are derived from the address, so a mix-up between elements shows:
    // address 3 travels with 103 and 30.
    ASSERT_EQ(DosWriteQueue(hq, ULONG(100 + w.address), ULONG(w.address * 10), tag(w.address),
                            w.priority),
              NO_ERROR);
  }
  ULONG count = 0;
  EXPECT_EQ(DosQueryQueue(hq, &count), NO_ERROR);
  EXPECT_EQ(count, 6u);
  // 200 counts as 15 and comes after the 15 written before it.
  const std::uintptr_t expected[] = {3, 6, 2, 4, 1, 5};
  // Priority 15 holds 3 and 6, priority 7 holds 2 and 4, priority 0 holds 1 and 5. Each pair comes
  // out in the order written.
  for (std::uintptr_t address : expected) {
    const Got got = readQueue(hq);
    ASSERT_EQ(got.rc, NO_ERROR);
    EXPECT_EQ(got.data, tag(address));
    EXPECT_EQ(got.length, address * 10);
    EXPECT_EQ(got.request.ulData, 100 + address);
    // The request names the writing process, which here is the test itself.
    EXPECT_EQ(got.request.pid, static_cast<PID>(getpid()));
  }
  EXPECT_EQ(readQueue(hq).rc, ERROR_QUE_EMPTY);
}

TEST(QueueOrder, FifoAndLifoIgnorePriorities) {
  for (const ULONG order : {QUE_FIFO, QUE_LIFO}) {
    HQUEUE hq = 0;
    ASSERT_EQ(DosCreateQueue(&hq, order, "\\QUEUES\\karvo\\order"), NO_ERROR);
    for (std::uintptr_t i = 1; i <= 3; ++i) {
      // Priorities 5, 10 and 15 rise with the order of writing, so a FIFO queue that heeded them
      // would hand out 3 first.
      ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(i), ULONG(i * 5)), NO_ERROR);
    }
    for (std::uintptr_t i = 1; i <= 3; ++i) {
      // For LIFO, 4 - i gives 3, 2, 1.
      EXPECT_EQ(readQueue(hq).data, tag(order == QUE_FIFO ? i : 4 - i)) << "order " << order;
    }
    // Both passes use the same name, so the second create depends on this close having freed it.
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
  }
}

TEST(QueueAddress, FullWidthPointersTravelUnchanged) {
  HQUEUE hq = 0;
  ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\karvo\\wide"), NO_ERROR);
  // A real stack address, unlike the small tags, normally has bits set above the low 32 on a
  // 64-bit system, so a cut to ULONG would show.
  int local = 0;
  ASSERT_EQ(DosWriteQueue(hq, 0, sizeof local, &local, 0), NO_ERROR);
  EXPECT_EQ(readQueue(hq).data, &local);
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST_F(Queue, PeekChainWalksTheQueueAndReadTakesAPeekedElement) {
  for (std::uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(i), 0), NO_ERROR);
  const Got first = peekQueue(hq, 0);
  ASSERT_EQ(first.rc, NO_ERROR);
  EXPECT_EQ(first.data, tag(1));
  // 0 asks for the front of the queue, so no element may have it as its identifier.
  EXPECT_NE(first.element, 0u);
  const Got second = peekQueue(hq, first.element);
  ASSERT_EQ(second.rc, NO_ERROR);
  EXPECT_EQ(second.data, tag(2));
  const Got third = peekQueue(hq, second.element);
  EXPECT_EQ(third.data, tag(3));
  EXPECT_EQ(peekQueue(hq, third.element).rc, ERROR_QUE_EMPTY) << "past the last element";
  ULONG count = 0;
  DosQueryQueue(hq, &count);
  EXPECT_EQ(count, 3u) << "peeks take nothing";

  // Takes the middle element by its identifier, leaving 1 and 3.
  const Got taken = readQueue(hq, second.element);
  ASSERT_EQ(taken.rc, NO_ERROR);
  EXPECT_EQ(taken.data, tag(2));
  // The identifier of a taken element is dead for read and peek alike. That is a different answer
  // from ERROR_QUE_EMPTY, which a live last element gives.
  EXPECT_EQ(readQueue(hq, second.element).rc, ERROR_QUE_ELEMENT_NOT_EXIST);
  EXPECT_EQ(peekQueue(hq, second.element).rc, ERROR_QUE_ELEMENT_NOT_EXIST);
  EXPECT_EQ(peekQueue(hq, first.element).data, tag(3)) << "the chain closes over the gap";
  EXPECT_EQ(readQueue(hq).data, tag(1));
  EXPECT_EQ(readQueue(hq).data, tag(3));
}

TEST_F(Queue, PurgeEmptiesAndTheQueueStaysUsable) {
  for (std::uintptr_t i = 1; i <= 5; ++i) ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(i), 3), NO_ERROR);
  EXPECT_EQ(DosPurgeQueue(hq), NO_ERROR);
  // Starts at a wrong value, so the 0 below must have been stored by the query.
  ULONG count = 9;
  EXPECT_EQ(DosQueryQueue(hq, &count), NO_ERROR);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(readQueue(hq).rc, ERROR_QUE_EMPTY);
  ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(9), 0), NO_ERROR);
  EXPECT_EQ(readQueue(hq).data, tag(9));
}

TEST_F(Queue, ANonWaitingReadOrPeekOnEmptyArmsTheEventForTheNextWrite) {
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE32), NO_ERROR);
  // One event serves both passes, so each must end with the queue empty and the event reset.
  for (const bool peek : {false, true}) {
    const Got got = peek ? peekQueue(hq, 0, DCWW_NOWAIT, hev) : readQueue(hq, 0, DCWW_NOWAIT, hev);
    EXPECT_EQ(got.rc, ERROR_QUE_EMPTY);
    EXPECT_EQ(DosWaitEventSem(hev, 0), ERROR_TIMEOUT) << "armed, not posted";
    ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(1), 0), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, 0), NO_ERROR) << (peek ? "peek" : "read");
    ULONG posts = 0;
    // An event semaphore stays posted after a wait. Without this reset the last wait of the pass
    // would see the first post again.
    DosResetEventSem(hev, &posts);
    // This read finds an element and passes no event, so nothing arms again before the second
    // write.
    ASSERT_EQ(readQueue(hq).rc, NO_ERROR);
    ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(2), 0), NO_ERROR);
    EXPECT_EQ(DosWaitEventSem(hev, 0), ERROR_TIMEOUT) << "one write posts once";
    ASSERT_EQ(readQueue(hq).rc, NO_ERROR);
  }
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

TEST_F(Queue, AWaitingReadIsWokenByAWriteOfAnotherThread) {
  std::atomic<bool> reading{false};
  Got got;
  std::thread reader([&] {
    // Set just before the call, so the write may land before the reader blocks or after. Both
    // orders must give the same result.
    reading = true;
    got = readQueue(hq, 0, DCWW_WAIT);
  });
  while (!reading) std::this_thread::yield();
  ASSERT_EQ(DosWriteQueue(hq, 42, 8, tag(77), 4), NO_ERROR);
  reader.join();
  EXPECT_EQ(got.rc, NO_ERROR);
  EXPECT_EQ(got.data, tag(77));
  EXPECT_EQ(got.request.ulData, 42u);
  EXPECT_EQ(got.priority, 4);
}

TEST_F(Queue, AWaitingPeekPastTheEndWaitsForTheNextElement) {
  ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(1), 0), NO_ERROR);
  const Got first = peekQueue(hq, 0);
  Got next;
  // The write below may come before or after this peek blocks. Either way the new element, of
  // equal priority, stands behind the first and is the one reported.
  std::thread peeker([&] { next = peekQueue(hq, first.element, DCWW_WAIT); });
  ASSERT_EQ(DosWriteQueue(hq, 0, 0, tag(2), 0), NO_ERROR);
  peeker.join();
  EXPECT_EQ(next.rc, NO_ERROR);
  EXPECT_EQ(next.data, tag(2));
}

TEST_F(Queue, CloseReleasesAReaderWaitingInTheSameProcess) {
  std::atomic<bool> reading{false};
  Got got;
  std::thread reader([&] {
    reading = true;
    got = readQueue(hq, 0, DCWW_WAIT);
  });
  while (!reading) std::this_thread::yield();
  // Whether the reader is already asleep or only about to call, it must end with
  // ERROR_INVALID_HANDLE rather than wait on.
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
  reader.join();
  EXPECT_EQ(got.rc, ERROR_INVALID_HANDLE);
  // Cleared only after the join, because the reader thread uses hq by reference.
  hq = 0;
}

// The header lives in shared memory that anything of the user may rewrite;
// indices out of range are rebuilt from the records, never followed.
TEST_F(Queue, AHeaderWithIndicesOutOfRangeIsRebuiltFromTheRecords) {
  for (ULONG i = 1; i <= 3; ++i) {
    ASSERT_EQ(DosWriteQueue(hq, i, i, reinterpret_cast<PVOID>(std::uintptr_t{i}), 0), NO_ERROR);
  }
  // Resolves the handle to the header itself, so the test can damage it behind the API's back.
  auto* header = static_cast<platform::detail::QueueHeader*>(
      platform::ns::resolve(platform::ns::Kind::Queue, hq));
  ASSERT_NE(header, nullptr);
  header->lists[0].head = 0x7FFFFFFFu;
  header->freeHead = platform::detail::kQueueCapacity + 5;
  header->count = 999999;
  ULONG count = 0;
  // The first call after the damage must already answer from the records: 3, not 999999.
  ASSERT_EQ(DosQueryQueue(hq, &count), NO_ERROR);
  EXPECT_EQ(count, 3u);
  for (std::uintptr_t i = 1; i <= 3; ++i) EXPECT_EQ(readQueue(hq).data, reinterpret_cast<PVOID>(i));
  EXPECT_EQ(readQueue(hq).rc, ERROR_QUE_EMPTY);
  // A write needs a free record, so this shows that the free list was repaired as well.
  EXPECT_EQ(DosWriteQueue(hq, 4, 4, nullptr, 0), NO_ERROR) << "and keeps working";
}

TEST_F(Queue, NamesAreUniqueAndOpensNest) {
  HQUEUE twin = 0;
  std::string other = name_;
  // Names are compared without regard to case, so the lowered copy collides with the original.
  for (char& c : other) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(DosCreateQueue(&twin, QUE_FIFO, other.c_str()), ERROR_QUE_DUPLICATE);
  PID owner = 0;
  HQUEUE opened = 0;
  // Opening in the creating process yields the same handle and adds one open, so two closes are
  // needed before the queue goes.
  ASSERT_EQ(DosOpenQueue(&owner, &opened, name_.c_str()), NO_ERROR);
  EXPECT_EQ(opened, hq);
  EXPECT_EQ(owner, static_cast<PID>(getpid()));
  EXPECT_EQ(DosCloseQueue(opened), NO_ERROR);
  EXPECT_EQ(DosWriteQueue(hq, 0, 0, tag(1), 0), NO_ERROR) << "one open is left";
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
  EXPECT_EQ(DosCloseQueue(hq), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosWriteQueue(hq, 0, 0, tag(1), 0), ERROR_INVALID_HANDLE) << "stale handle";
  EXPECT_EQ(DosOpenQueue(&owner, &opened, name_.c_str()), ERROR_QUE_NAME_NOT_EXIST);
  hq = 0;
}

// One refused call and the code it must return. The handle passed in is the fixture's live queue,
// which rows testing create, open or a zero handle ignore.
struct BadCall {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* label;
  APIRET (*call)(HQUEUE hq);
  APIRET expected;
};

// Deriving from Queue gives every row a fresh, empty queue, so a refusal can't stem from an
// earlier row.
class QueueArguments : public Queue, public ::testing::WithParamInterface<BadCall> {};

TEST_P(QueueArguments, AreRefused) { EXPECT_EQ(GetParam().call(hq), GetParam().expected); }

const BadCall kBadCalls[] = {
    {"CreateWithoutPrefix",
     [](HQUEUE) {
       HQUEUE q = 0;
       return DosCreateQueue(&q, QUE_FIFO, "\\SEM32\\karvo");
     },
     ERROR_INVALID_NAME},
    {"CreateEmptyName",
     [](HQUEUE) {
       HQUEUE q = 0;
       // The prefix alone is not enough; something must follow it.
       return DosCreateQueue(&q, QUE_FIFO, "\\QUEUES\\");
     },
     ERROR_INVALID_NAME},
    {"CreateNullName",
     [](HQUEUE) {
       HQUEUE q = 0;
       return DosCreateQueue(&q, QUE_FIFO, nullptr);
     },
     ERROR_INVALID_NAME},
    {"CreateUnknownOrder",
     [](HQUEUE) {
       HQUEUE q = 0;
       return DosCreateQueue(&q, 3, "\\QUEUES\\karvo\\x");
     },
     ERROR_INVALID_PARAMETER},
    {"CreateNullHandle", [](HQUEUE) { return DosCreateQueue(nullptr, QUE_FIFO, "\\QUEUES\\k"); },
     ERROR_INVALID_PARAMETER},
    {"OpenMissing",
     [](HQUEUE) {
       HQUEUE q = 0;
       return DosOpenQueue(nullptr, &q, "\\QUEUES\\karvo\\nobody");
     },
     ERROR_QUE_NAME_NOT_EXIST},
    {"WriteHandleZero", [](HQUEUE) { return DosWriteQueue(0, 0, 0, nullptr, 0); },
     ERROR_INVALID_HANDLE},
    {"ReadWithoutOutputs",
     [](HQUEUE hq) {
       ULONG length = 0;
       return DosReadQueue(hq, nullptr, &length, nullptr, 0, DCWW_NOWAIT, nullptr, 0);
     },
     ERROR_INVALID_PARAMETER},
    {"ReadBadWaitFlag",
     [](HQUEUE hq) {
       REQUESTDATA request{};
       ULONG length = 0;
       PVOID data = nullptr;
       return DosReadQueue(hq, &request, &length, &data, 0, 2, nullptr, 0);
     },
     ERROR_INVALID_PARAMETER},
    {"ReadUnknownElement", [](HQUEUE hq) { return readQueue(hq, 12345).rc; },
     ERROR_QUE_ELEMENT_NOT_EXIST},
    {"PeekNullElement",
     [](HQUEUE hq) {
       REQUESTDATA request{};
       ULONG length = 0;
       PVOID data = nullptr;
       return DosPeekQueue(hq, &request, &length, &data, nullptr, DCWW_NOWAIT, nullptr, 0);
     },
     ERROR_INVALID_PARAMETER},
    {"QueryNullCount", [](HQUEUE hq) { return DosQueryQueue(hq, nullptr); },
     ERROR_INVALID_PARAMETER},
    {"PurgeStaleHandle", [](HQUEUE hq) { return DosPurgeQueue(hq ^ 0x400u); },
     ERROR_INVALID_HANDLE},
};

INSTANTIATE_TEST_SUITE_P(Calls, QueueArguments, ::testing::ValuesIn(kBadCalls),
                         [](const ::testing::TestParamInfo<BadCall>& row) {
                           // A failing row is thus reported by label, as in
                           // AreRefused/OpenMissing, instead of by index.
                           return std::string(row.param.label);
                         });

TEST(QueueFaults, CreateConsultsFaultInjection) {
  // Arms a single failure, so the first create fails and the second goes through. Its success with
  // the same name also shows that the failed one left no queue behind, which would have given
  // ERROR_QUE_DUPLICATE.
  platform::failNext(platform::FaultSite::QueueCreate, 1, ERROR_NOT_ENOUGH_MEMORY);
  HQUEUE hq = 0;
  EXPECT_EQ(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\karvo\\fault"), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\karvo\\fault"), NO_ERROR);
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST(QueueCapacity, AFullQueueSaysSoAndRecovers) {
  HQUEUE hq = 0;
  ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, "\\QUEUES\\karvo\\full"), NO_ERROR);
  APIRET rc = NO_ERROR;
  // The loop below stops at 100000 writes, so a queue that never fills ends with NO_ERROR and
  // fails the check instead of hanging.
  ULONG written = 0;
  while (written < 100000 && (rc = DosWriteQueue(hq, 0, 0, tag(1), 0)) == NO_ERROR) ++written;
  EXPECT_EQ(rc, ERROR_QUE_NO_MEMORY);
  EXPECT_GT(written, 1000u);
  // Taking one element frees one record, which is all the next write needs.
  EXPECT_EQ(readQueue(hq).rc, NO_ERROR);
  EXPECT_EQ(DosWriteQueue(hq, 0, 0, tag(2), 0), NO_ERROR) << "a freed record is reused";
  // Closing needs no purge first: the queue is still full here.
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

}  // namespace
