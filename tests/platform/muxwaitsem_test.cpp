/*
 * Checks waits on a list of events and mutexes, where either any one record or all of them must be
 * ready. The fixture makes the semaphores, builds the list from them and clears up afterwards, so
 * a test only sets states and reads back the result and the user value of the record that was met.
 * A successful wait also takes the mutexes it was met by, so several tests check ownership as
 * well. The last tests let a child process post or release shared semaphores.
 */
#include <atomic>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/dossemaphores.h"
#include "sem_test_support.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

using testing_support::ChildProcess;

// Creates and closes the semaphores of one test.
class MuxWait : public testing::Test {
 protected:
  // The list is closed before the semaphores it refers to. A zero hmux means that the test made
  // none or that its creation was refused.
  void TearDown() override {
    if (hmux != 0) {
      EXPECT_EQ(DosCloseMuxWaitSem(hmux), NO_ERROR);
    }
    for (const HEV hev : events) {
      EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
    }
    for (const HMTX hmtx : mutexes) {
      // A met wait may leave the test thread owning a mutex, even more than once, and an owned
      // mutex cannot be closed.
      while (DosReleaseMutexSem(hmtx) == NO_ERROR) {
      }
      EXPECT_EQ(DosCloseMutexSem(hmtx), NO_ERROR);
    }
  }
  HEV event(ULONG attr = 0) {
    HEV hev = 0;
    EXPECT_EQ(DosCreateEventSem(nullptr, &hev, attr, FALSE32), NO_ERROR);
    events.push_back(hev);
    return hev;
  }
  HMTX mutex(ULONG attr = 0) {
    HMTX hmtx = 0;
    EXPECT_EQ(DosCreateMutexSem(nullptr, &hmtx, attr, FALSE32), NO_ERROR);
    mutexes.push_back(hmtx);
    return hmtx;
  }
  // The records come by value because the call takes a plain pointer to them. The handle goes into
  // hmux, so TearDown closes it.
  APIRET create(std::vector<SEMRECORD> records, ULONG attr) {
    return DosCreateMuxWaitSem(nullptr, &hmux, static_cast<ULONG>(records.size()), records.data(),
                               attr);
  }
  APIRET wait(ULONG ms, ULONG* user) { return DosWaitMuxWaitSem(hmux, ms, user); }
  // Gives the count of requests held by whichever thread owns the mutex, not just by the caller; 0
  // means it is free.
  ULONG owned(HMTX hmtx) {
    ULONG count = 0;
    EXPECT_EQ(DosQueryMutexSem(hmtx, nullptr, nullptr, &count), NO_ERROR);
    return count;
  }
  HMUX hmux = 0;
  std::vector<HEV> events;
  std::vector<HMTX> mutexes;
};

TEST_F(MuxWait, AnyReportsThePostedRecord) {
  const HEV a = event();
  const HEV b = event();
  ASSERT_EQ(create({{a, 10}, {b, 20}}, DCMW_WAIT_ANY), NO_ERROR);
  // The 99 shows that a timeout sets the value to 0 and does not leave it as it was.
  ULONG user = 99;
  EXPECT_EQ(wait(0, &user), ERROR_TIMEOUT);
  EXPECT_EQ(user, 0u);
  ASSERT_EQ(DosPostEventSem(b), NO_ERROR);
  EXPECT_EQ(wait(0, &user), NO_ERROR);
  // The result is the number stored with the record, not its position in the list.
  EXPECT_EQ(user, 20u);
}

TEST_F(MuxWait, AllWaitsForEveryEvent) {
  const HEV a = event();
  const HEV b = event();
  ASSERT_EQ(create({{a, 1}, {b, 2}}, DCMW_WAIT_ALL), NO_ERROR);
  ULONG user = 0;
  ASSERT_EQ(DosPostEventSem(a), NO_ERROR);
  // One posted event of two is not enough, so the wait uses up its limit.
  EXPECT_EQ(wait(30, &user), ERROR_TIMEOUT);
  ASSERT_EQ(DosPostEventSem(b), NO_ERROR);
  EXPECT_EQ(wait(0, &user), NO_ERROR);
}

TEST_F(MuxWait, AnyTakesAFreeMutex) {
  const HMTX a = mutex();
  const HMTX b = mutex();
  ASSERT_EQ(DosRequestMutexSem(a, 0), NO_ERROR);
  ULONG user = 0;
  ASSERT_EQ(create({{a, 1}, {b, 2}}, DCMW_WAIT_ANY), NO_ERROR);
  // a is the caller's own, so it is taken again first.
  EXPECT_EQ(wait(0, &user), NO_ERROR);
  EXPECT_EQ(user, 1u);
  // The request above made the count 1, and the wait took the mutex once more.
  EXPECT_EQ(owned(a), 2u);
  auto other = std::async(std::launch::async, [&] {
    ULONG theirs = 0;
    APIRET rc = wait(0, &theirs);
    // The other thread cannot take a, which belongs to the test thread, so it must report record
    // 2. It releases b itself, because only the owner can.
    if (rc == NO_ERROR) rc = theirs == 2 ? DosReleaseMutexSem(b) : ERROR_INVALID_PARAMETER;
    return rc;
  });
  EXPECT_EQ(other.get(), NO_ERROR) << "another thread gets the free one";
}

TEST_F(MuxWait, AllTakesEveryMutexOrNone) {
  const HMTX a = mutex();
  const HMTX b = mutex();
  ASSERT_EQ(create({{a, 1}, {b, 2}}, DCMW_WAIT_ALL), NO_ERROR);
  std::promise<void> held;
  std::promise<void> letGo;
  // A separate thread has to hold b: the test thread could take its own mutex again, and the wait
  // would then succeed.
  std::thread holder([&] {
    DosRequestMutexSem(b, 0);
    held.set_value();
    letGo.get_future().wait();
    DosReleaseMutexSem(b);
  });
  held.get_future().wait();
  ULONG user = 0;
  EXPECT_EQ(wait(0, &user), ERROR_TIMEOUT);
  // a was free, so a wait that kept what it could get before finding b busy would leave a count of
  // 1 here.
  EXPECT_EQ(owned(a), 0u) << "a partial take is undone";
  auto waiter = std::async(std::launch::async, [&] {
    ULONG mine = 0;
    APIRET rc = wait(10000, &mine);
    // Success must mean one request on each mutex; anything else is turned into an error that the
    // test thread sees.
    if (rc == NO_ERROR && (owned(a) != 1 || owned(b) != 1)) rc = ERROR_NOT_OWNER;
    DosReleaseMutexSem(a);
    DosReleaseMutexSem(b);
    return rc;
  });
  letGo.set_value();
  holder.join();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), NO_ERROR);
}

TEST_F(MuxWait, PostFromAnotherThreadWakesABlockedWait) {
  const HEV a = event();
  const HEV b = event();
  ASSERT_EQ(create({{a, 1}, {b, 2}}, DCMW_WAIT_ANY), NO_ERROR);
  std::atomic<int> tid{0};
  auto waiter = std::async(std::launch::async, [&] {
    tid = semtest::kernelTid();
    ULONG user = 0;
    const APIRET rc = wait(SEM_INDEFINITE_WAIT, &user);
    // Adding 1000 keeps an error code apart from the user values 1 and 2 in the single number
    // returned.
    return rc == NO_ERROR ? user : 1000 + rc;
  });
  while (tid.load() == 0) std::this_thread::yield();
  // The post must come after the wait has gone to sleep, or the waiter would just find the event
  // already posted.
  ASSERT_TRUE(semtest::waitUntilAsleep(tid));
  ASSERT_EQ(DosPostEventSem(b), NO_ERROR);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 2u);
}

TEST_F(MuxWait, TimedWaitEndsAfterItsLimit) {
  ASSERT_EQ(create({{event(), 1}}, DCMW_WAIT_ANY), NO_ERROR);
  ULONG user = 0;
  APIRET rc = NO_ERROR;
  const long ms = semtest::elapsedMs([&] { rc = wait(60, &user); });
  EXPECT_EQ(rc, ERROR_TIMEOUT);
  EXPECT_GE(ms, 59);
  EXPECT_LT(ms, 1500);
}

TEST_F(MuxWait, AddDeleteAndQuery) {
  const HEV a = event();
  const HMTX m = mutex();
  // An empty list may be created and filled later; only waiting on it is refused.
  ASSERT_EQ(create({}, DCMW_WAIT_ANY), NO_ERROR);
  ULONG user = 0;
  EXPECT_EQ(wait(0, &user), ERROR_EMPTY_MUXWAIT);
  SEMRECORD ra{a, 7};
  SEMRECORD rm{m, 8};
  ASSERT_EQ(DosAddMuxWaitSem(hmux, &ra), NO_ERROR);
  ASSERT_EQ(DosAddMuxWaitSem(hmux, &rm), NO_ERROR);
  EXPECT_EQ(DosAddMuxWaitSem(hmux, &ra), ERROR_DUPLICATE_HANDLE);
  SEMRECORD out[2] = {};
  ULONG count = 1;
  ULONG attr = 0;
  // The call is told there is room for one record and writes back 2, so the same variable serves
  // for the second, successful call.
  EXPECT_EQ(DosQueryMuxWaitSem(hmux, &count, out, &attr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(count, 2u) << "the room needed";
  ASSERT_EQ(DosQueryMuxWaitSem(hmux, &count, out, &attr), NO_ERROR);
  EXPECT_EQ(attr, DCMW_WAIT_ANY);
  EXPECT_EQ(out[0].hsemCur, a);
  EXPECT_EQ(out[1].ulUser, 8u);
  ASSERT_EQ(DosDeleteMuxWaitSem(hmux, a), NO_ERROR);
  EXPECT_EQ(DosDeleteMuxWaitSem(hmux, a), ERROR_INVALID_HANDLE);
  // With the event gone, the free mutex is the only record, so the wait takes it and reports 8.
  EXPECT_EQ(wait(0, &user), NO_ERROR);
  EXPECT_EQ(user, 8u);
}

TEST_F(MuxWait, HoldsAtMost64Records) {
  std::vector<SEMRECORD> records;
  // Makes one record more than the limit. The refused creation leaves hmux at 0, and dropping the
  // last record makes the same list acceptable.
  for (ULONG i = 0; i < DCMW_MAX_SEMRECORDS + 1; ++i) records.push_back({event(), i});
  EXPECT_EQ(create(records, DCMW_WAIT_ANY), ERROR_TOO_MANY_SEMAPHORES);
  records.pop_back();
  ASSERT_EQ(create(records, DCMW_WAIT_ANY), NO_ERROR);
  // This event was dropped from the list above, so the refusal is about the number of records and
  // not about a duplicate handle.
  SEMRECORD extra{events.back(), 64};
  EXPECT_EQ(DosAddMuxWaitSem(hmux, &extra), ERROR_TOO_MANY_SEMAPHORES);
  // Posts the last record of the full list, to show that the wait looks at all of them.
  ASSERT_EQ(DosPostEventSem(events[63]), NO_ERROR);
  ULONG user = 0;
  EXPECT_EQ(wait(0, &user), NO_ERROR);
  EXPECT_EQ(user, 63u);
}

struct CreateRefusal {
  const char* name;
  int records;  // how the records are made, see the test body
  ULONG attr;
  APIRET rc;
};
void PrintTo(const CreateRefusal& row, std::ostream* os) { *os << row.name; }

// Adds the rows to the fixture, so event() and the clearing up work the same way here.
class MuxWaitCreate : public MuxWait, public testing::WithParamInterface<CreateRefusal> {};

TEST_P(MuxWaitCreate, IsRefused) {
  const CreateRefusal& row = GetParam();
  const HEV a = event();
  // Made for every row but used only by case 3. It is not in hmux, so the test closes it itself.
  HMUX inner = 0;
  ASSERT_EQ(DosCreateMuxWaitSem(nullptr, &inner, 0, nullptr, DCMW_WAIT_ANY), NO_ERROR);
  std::vector<SEMRECORD> records;
  switch (row.records) {
    case 0:
      records = {{a, 1}};
      break;
    case 1:
      records = {{a, 1}, {a, 2}};
      break;
    case 2:
      records = {{a, 1}, {0xDEAD, 2}};
      break;
    case 3:
      records = {{inner, 1}};
      break;
  }
  HMUX made = 0;
  EXPECT_EQ(DosCreateMuxWaitSem(nullptr, &made, static_cast<ULONG>(records.size()), records.data(),
                                row.attr),
            row.rc);
  // A refused creation must not hand out a handle, whatever the reason.
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(DosCloseMuxWaitSem(inner), NO_ERROR);
}

// The two rows with a bad mode use a valid record, so only the mode can be at fault.
// PrivateInShared relies on case 0 too: its event is private, while the list is to be shared.
INSTANTIATE_TEST_SUITE_P(
    Rows, MuxWaitCreate,
    testing::Values(
        CreateRefusal{"NoMode", 0, 0, ERROR_INVALID_PARAMETER},
        CreateRefusal{"BothModes", 0, DCMW_WAIT_ANY | DCMW_WAIT_ALL, ERROR_INVALID_PARAMETER},
        CreateRefusal{"DuplicateHandle", 1, DCMW_WAIT_ANY, ERROR_DUPLICATE_HANDLE},
        CreateRefusal{"UnknownHandle", 2, DCMW_WAIT_ALL, ERROR_INVALID_HANDLE},
        CreateRefusal{"MuxWaitInMuxWait", 3, DCMW_WAIT_ANY, ERROR_WRONG_TYPE},
        CreateRefusal{"PrivateInShared", 0, DCMW_WAIT_ANY | DC_SEM_SHARED, ERROR_WRONG_TYPE}),
    [](const testing::TestParamInfo<CreateRefusal>& row) { return row.param.name; });

// ---- across processes ----

KARVO_CHILD(postEventsByHandle) {
  // The handles arrive as text. Each is opened by number, with no name, before this process posts
  // it, and the first error becomes the exit code.
  for (const std::string& text : args) {
    HEV hev = static_cast<HEV>(std::stoul(text));
    APIRET rc = DosOpenEventSem(nullptr, &hev);
    if (rc == NO_ERROR) rc = DosPostEventSem(hev);
    if (rc == NO_ERROR) rc = DosCloseEventSem(hev);
    if (rc != NO_ERROR) return static_cast<int>(rc);
  }
  return 0;
}

// Takes the mutex, reports through held that it owns it, and releases it once go is posted. Each
// step runs only if those before it succeeded, and the limits keep a lost partner from blocking
// the child for good.
KARVO_CHILD(holdMutexUntilPosted) {
  HMTX hmtx = static_cast<HMTX>(std::stoul(args.at(0)));
  HEV go = static_cast<HEV>(std::stoul(args.at(1)));
  HEV held = static_cast<HEV>(std::stoul(args.at(2)));
  APIRET rc = DosOpenMutexSem(nullptr, &hmtx);
  if (rc == NO_ERROR) rc = DosOpenEventSem(nullptr, &go);
  if (rc == NO_ERROR) rc = DosOpenEventSem(nullptr, &held);
  if (rc == NO_ERROR) rc = DosRequestMutexSem(hmtx, 5000);
  if (rc == NO_ERROR) rc = DosPostEventSem(held);
  if (rc == NO_ERROR) rc = DosWaitEventSem(go, 10000);
  if (rc == NO_ERROR) rc = DosReleaseMutexSem(hmtx);
  return static_cast<int>(rc);
}

TEST_F(MuxWait, SharedAllOverEventsPostedByAnotherProcess) {
  const HEV a = event(DC_SEM_SHARED);
  const HEV b = event(DC_SEM_SHARED);
  ASSERT_EQ(create({{a, 1}, {b, 2}}, DCMW_WAIT_ALL | DC_SEM_SHARED), NO_ERROR);
  auto child = ChildProcess::spawn("postEventsByHandle", {std::to_string(a), std::to_string(b)});
  ULONG user = 0;
  EXPECT_EQ(wait(10000, &user), NO_ERROR);
  EXPECT_EQ(child.wait(10000), 0);
  ULONG posts = 0;
  EXPECT_EQ(DosQueryEventSem(a, &posts), NO_ERROR);
  // One post each: the wait was met without using up the posts.
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(DosQueryEventSem(b, &posts), NO_ERROR);
  EXPECT_EQ(posts, 1u);
}

TEST_F(MuxWait, PrivateAnyOverMutexReleasedByAnotherProcess) {
  const HMTX m = mutex(DC_SEM_SHARED);
  const HEV go = event(DC_SEM_SHARED);
  const HEV held = event(DC_SEM_SHARED);
  const HEV idle = event();  // a private record beside the shared one
  ASSERT_EQ(create({{idle, 1}, {m, 2}}, DCMW_WAIT_ANY), NO_ERROR);
  auto child = ChildProcess::spawn("holdMutexUntilPosted",
                                   {std::to_string(m), std::to_string(go), std::to_string(held)});
  // Without this the next wait could find the mutex still free and take it, where a timeout is
  // expected.
  ASSERT_EQ(DosWaitEventSem(held, 10000), NO_ERROR);
  ULONG user = 0;
  EXPECT_EQ(wait(0, &user), ERROR_TIMEOUT);
  // Lets the child release the mutex, which is what ends the wait below with record 2; the idle
  // event is never posted.
  ASSERT_EQ(DosPostEventSem(go), NO_ERROR);
  EXPECT_EQ(wait(10000, &user), NO_ERROR);
  EXPECT_EQ(user, 2u);
  // The mutex has passed from the child to the test thread, and TearDown releases it.
  EXPECT_EQ(owned(m), 1u);
  EXPECT_EQ(child.wait(10000), 0);
}

}  // namespace
