// The semaphore classes: statuses per operation and state, names, limits.
#include "nlos2bas/semaphore.h"

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "named_rows.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

constexpr STATUS kOk = 0;
constexpr STATUS kZero = nst::ZERO_ARGUMENT;
constexpr STATUS kOpen = nst::ALREADY_OPEN;
constexpr STATUS kClosed = nst::NOT_OPEN;
constexpr STATUS kTimedOut = nst::TIMED_OUT;
// System errors come back from the classes wrapped by systemStatus, so the tables compare wrapped
// codes. The constants above are statuses of the classes themselves.
constexpr STATUS failed(APIRET rc) { return systemStatus(rc); }

long elapsedMs(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  // The cast drops fractions of a millisecond, so 249.9 ms counts as 249. steady_clock keeps
  // changes of the system time out of the result.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// ---- statuses of each operation in each state, one table per class ----

enum class EventState { Closed, Reset, Posted };

struct EventRow {
  const char* name;
  EventState state;
  std::function<STATUS(NEventSem&)> op;
  STATUS expected;
};
void PrintTo(const EventRow& row, std::ostream* os) { *os << row.name; }

class EventStatus : public testing::TestWithParam<EventRow> {};

TEST_P(EventStatus, Matches) {
  const EventRow& row = GetParam();
  NEventSem event;
  // Closed means that create was never called. For Posted the first argument of create is true, so
  // the event starts posted.
  if (row.state != EventState::Closed) {
    ASSERT_EQ(event.create(row.state == EventState::Posted, FALSE32), kOk);
  }
  EXPECT_EQ(row.op(event), row.expected);
}

STATUS resetCount(NEventSem& event, ULONG expectedCount) {
  // No row expects 77 from the semaphore itself, so finding it afterwards means that nothing was
  // stored. 0xBAD replaces the status when the count is wrong, to make the row fail.
  ULONG count = 77;
  const STATUS status = event.reset(&count);
  return count == expectedCount ? status : 0xBAD;
}

STATUS queryCount(NEventSem& event, ULONG expectedCount) {
  ULONG count = 77;
  const STATUS status = event.query(&count);
  return count == expectedCount ? status : 0xBAD;
}

// On a closed event reset stores 0 in the count while query leaves it alone, and query looks at
// its null pointer before the state, giving ZERO_ARGUMENT. An event created as posted has a count
// of 1, so PostedReset and PostedQuery expect 1. PostedWait can pass useObjectTimeout without a
// delay, as the event is already posted.
INSTANTIATE_TEST_SUITE_P(
    Table, EventStatus,
    testing::Values(
        EventRow{"ClosedPost", EventState::Closed, [](NEventSem& e) { return e.post(); }, kClosed},
        EventRow{"ClosedWait", EventState::Closed, [](NEventSem& e) { return e.wait(0); }, kClosed},
        EventRow{"ClosedClose", EventState::Closed, [](NEventSem& e) { return e.close(); },
                 kClosed},
        EventRow{"ClosedResetStoresZero", EventState::Closed,
                 [](NEventSem& e) { return resetCount(e, 0); }, kClosed},
        EventRow{"ClosedQueryNull", EventState::Closed,
                 [](NEventSem& e) { return e.query(nullptr); }, kZero},
        EventRow{"ClosedQueryStoresNothing", EventState::Closed,
                 [](NEventSem& e) { return queryCount(e, 77); }, kClosed},
        EventRow{"ResetPost", EventState::Reset, [](NEventSem& e) { return e.post(); }, kOk},
        EventRow{"ResetWaitNow", EventState::Reset, [](NEventSem& e) { return e.wait(0); },
                 kTimedOut},
        EventRow{"ResetReset", EventState::Reset, [](NEventSem& e) { return resetCount(e, 0); },
                 failed(ERROR_ALREADY_RESET)},
        EventRow{"ResetQuery", EventState::Reset, [](NEventSem& e) { return queryCount(e, 0); },
                 kOk},
        EventRow{"ResetCreate", EventState::Reset,
                 [](NEventSem& e) { return e.create(FALSE32, FALSE32); }, kOpen},
        EventRow{"ResetOpen", EventState::Reset,
                 [](NEventSem& e) { return e.open(nullptr, e.handle()); }, kOpen},
        EventRow{"ResetClose", EventState::Reset, [](NEventSem& e) { return e.close(); }, kOk},
        EventRow{"PostedPost", EventState::Posted, [](NEventSem& e) { return e.post(); },
                 failed(ERROR_ALREADY_POSTED)},
        EventRow{"PostedWait", EventState::Posted,
                 [](NEventSem& e) { return e.wait(NSemaphore::useObjectTimeout); }, kOk},
        EventRow{"PostedResetNullCount", EventState::Posted,
                 [](NEventSem& e) { return e.reset(nullptr); }, kOk},
        EventRow{"PostedReset", EventState::Posted, [](NEventSem& e) { return resetCount(e, 1); },
                 kOk},
        EventRow{"PostedQuery", EventState::Posted, [](NEventSem& e) { return queryCount(e, 1); },
                 kOk}),
    [](const testing::TestParamInfo<EventRow>& row) { return row.param.name; });

// Mine is owned by the thread that runs the row, Theirs by a second thread of the same process. A
// mutex belongs to a thread, so that is enough for a release to be refused.
enum class MutexState { Closed, Free, Mine, Theirs };

struct MutexRow {
  const char* name;
  MutexState state;
  std::function<STATUS(NMutexSem&)> op;
  STATUS expected;
};
void PrintTo(const MutexRow& row, std::ostream* os) { *os << row.name; }

class MutexStatus : public testing::TestWithParam<MutexRow> {};

TEST_P(MutexStatus, Matches) {
  const MutexRow& row = GetParam();
  NMutexSem mutex;
  std::promise<void> letGo;
  std::promise<void> held;
  std::thread other;
  // Comes before the thread is started, as a failed ASSERT leaves the function, and destroying a
  // joinable std::thread ends the program.
  if (row.state != MutexState::Closed) {
    ASSERT_EQ(mutex.create(nullptr, row.state == MutexState::Mine, FALSE32), kOk);
  }
  if (row.state == MutexState::Theirs) {
    other = std::thread([&] {
      // The mutex is free at this point, so a limit of 0 is enough. The release has to come from
      // this same thread, as it is the owner.
      mutex.request(0);
      held.set_value();
      letGo.get_future().wait();
      mutex.release();
    });
    // Without this wait the row could run before the other thread owns the mutex.
    held.get_future().wait();
  }
  EXPECT_EQ(row.op(mutex), row.expected);
  if (other.joinable()) {
    // Must come before join: the other thread waits for it and would never end.
    letGo.set_value();
    other.join();
  }
}

STATUS queryOwner(NMutexSem& mutex, ULONG expectedCount) {
  ULONG count = 77;
  PID pid = 77;
  TID tid = 77;
  const STATUS status = mutex.query(&count, &pid, &tid);
  if (count != expectedCount) return 0xBAD;
  // Owner and count must agree: pid 0 goes with count 0, and any other pid with a count above 0.
  // On a closed mutex the status is not kOk, and only the untouched count of 77 is tested.
  if (status == kOk && (pid == 0) != (expectedCount == 0)) return 0xBAD;
  return status;
}

// A release by a thread that is not the owner gives ERROR_NOT_OWNER, but close passes over that
// error, so a free mutex closes with kOk. A second request by the owner nests and raises the count
// to 2. As with events, query tests its null pointers before the open state.
INSTANTIATE_TEST_SUITE_P(
    Table, MutexStatus,
    testing::Values(
        MutexRow{"ClosedRequest", MutexState::Closed, [](NMutexSem& m) { return m.request(0); },
                 kClosed},
        MutexRow{"ClosedRelease", MutexState::Closed, [](NMutexSem& m) { return m.release(); },
                 kClosed},
        MutexRow{"ClosedClose", MutexState::Closed, [](NMutexSem& m) { return m.close(); },
                 kClosed},
        MutexRow{"ClosedQueryNull", MutexState::Closed,
                 [](NMutexSem& m) { return m.query(nullptr, nullptr, nullptr); }, kZero},
        MutexRow{"ClosedQueryStoresNothing", MutexState::Closed,
                 [](NMutexSem& m) { return queryOwner(m, 77); }, kClosed},
        MutexRow{"FreeRequest", MutexState::Free, [](NMutexSem& m) { return m.request(0); }, kOk},
        MutexRow{"FreeRelease", MutexState::Free, [](NMutexSem& m) { return m.release(); },
                 failed(ERROR_NOT_OWNER)},
        MutexRow{"FreeCloseIgnoresNotOwner", MutexState::Free,
                 [](NMutexSem& m) { return m.close(); }, kOk},
        MutexRow{"FreeQuery", MutexState::Free, [](NMutexSem& m) { return queryOwner(m, 0); }, kOk},
        MutexRow{"FreeCreate", MutexState::Free,
                 [](NMutexSem& m) { return m.create(nullptr, FALSE32, FALSE32); }, kOpen},
        MutexRow{"MineRequestAgain", MutexState::Mine,
                 [](NMutexSem& m) { return m.request(0) == kOk ? queryOwner(m, 2) : 0xBAD; }, kOk},
        MutexRow{"MineRelease", MutexState::Mine, [](NMutexSem& m) { return m.release(); }, kOk},
        MutexRow{"MineCloseReleasesFirst", MutexState::Mine, [](NMutexSem& m) { return m.close(); },
                 kOk},
        MutexRow{"TheirsRequestNow", MutexState::Theirs, [](NMutexSem& m) { return m.request(0); },
                 kTimedOut},
        MutexRow{"TheirsRequestLimited", MutexState::Theirs,
                 [](NMutexSem& m) { return m.request(40); }, kTimedOut},
        MutexRow{"TheirsRelease", MutexState::Theirs, [](NMutexSem& m) { return m.release(); },
                 failed(ERROR_NOT_OWNER)},
        MutexRow{"TheirsQuery", MutexState::Theirs, [](NMutexSem& m) { return queryOwner(m, 1); },
                 kOk}),
    [](const testing::TestParamInfo<MutexRow>& row) { return row.param.name; });

enum class MuxState { Closed, Waiting, Posted };

struct MuxRow {
  const char* name;
  MuxState state;
  std::function<STATUS(NMuxWaitSem&, NEventSem&)> op;
  STATUS expected;
};
void PrintTo(const MuxRow& row, std::ostream* os) { *os << row.name; }

class MuxWaitStatus : public testing::TestWithParam<MuxRow> {};

TEST_P(MuxWaitStatus, Matches) {
  const MuxRow& row = GetParam();
  NEventSem event;
  // Created for the Closed rows too, since ClosedAdd and ClosedRemove pass a real handle to show
  // that the refusal comes from the closed list.
  ASSERT_EQ(event.create(row.state == MuxState::Posted, FALSE32), kOk);
  NMuxWaitSem mux;
  if (row.state != MuxState::Closed) {
    ASSERT_EQ(mux.createList(nullptr, DCMW_WAIT_ANY, FALSE32, {{&event, 5}, {nullptr, 0}}), kOk);
  }
  EXPECT_EQ(row.op(mux, event), row.expected);
}

STATUS queryRoom(NMuxWaitSem& mux, ULONG room) {
  // room must not exceed 2, the size of this array. It is a local copy, so the count that query
  // stores in it is dropped.
  SEMRECORD records[2] = {};
  ULONG attributes = 0;
  return mux.query(&room, records, &attributes);
}

STATUS waitUser(NMuxWaitSem& mux, ULONG expectedUser) {
  // A wait that times out leaves user at 77; a posted event gives the 5 it was listed with.
  ULONG user = 77;
  const STATUS status = mux.wait(0, &user);
  return user == expectedUser ? status : 0xBAD;
}

// Here query tests the open state before its null pointers, the reverse of events and mutexes:
// closed with nulls gives NOT_OPEN, open with nulls ZERO_ARGUMENT. Room for 0 records also gives
// ZERO_ARGUMENT, while room for 2 is enough for the one in the list. A wait may pass null when the
// user number is not needed.
INSTANTIATE_TEST_SUITE_P(
    Table, MuxWaitStatus,
    testing::Values(
        MuxRow{"ClosedWait", MuxState::Closed,
               [](NMuxWaitSem& m, NEventSem&) { return m.wait(0, nullptr); }, kClosed},
        MuxRow{"ClosedAdd", MuxState::Closed,
               [](NMuxWaitSem& m, NEventSem& e) { return m.add(e.handle(), 1); }, kClosed},
        MuxRow{"ClosedRemove", MuxState::Closed,
               [](NMuxWaitSem& m, NEventSem& e) { return m.remove(e.handle()); }, kClosed},
        MuxRow{"ClosedQueryNullsTestsOpenFirst", MuxState::Closed,
               [](NMuxWaitSem& m, NEventSem&) { return m.query(nullptr, nullptr, nullptr); },
               kClosed},
        MuxRow{"ClosedClose", MuxState::Closed,
               [](NMuxWaitSem& m, NEventSem&) { return m.close(); }, kClosed},
        MuxRow{"WaitingWaitNow", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem&) { return waitUser(m, 77); }, kTimedOut},
        MuxRow{"WaitingQueryNull", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem&) { return m.query(nullptr, nullptr, nullptr); },
               kZero},
        MuxRow{"WaitingQueryTooLittleRoom", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem&) { return queryRoom(m, 0); }, kZero},
        MuxRow{"WaitingQuery", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem&) { return queryRoom(m, 2); }, kOk},
        MuxRow{"WaitingAddTwice", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem& e) { return m.add(e.handle(), 1); },
               failed(ERROR_DUPLICATE_HANDLE)},
        MuxRow{"WaitingAddUnknown", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem&) { return m.add(0x1234, 1); },
               failed(ERROR_INVALID_HANDLE)},
        MuxRow{"WaitingRemove", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem& e) { return m.remove(e.handle()); }, kOk},
        MuxRow{"WaitingCreate", MuxState::Waiting,
               [](NMuxWaitSem& m, NEventSem&) {
                 return m.create(nullptr, 0, nullptr, DCMW_WAIT_ANY, FALSE32);
               },
               kOpen},
        MuxRow{"PostedWaitGivesUser", MuxState::Posted,
               [](NMuxWaitSem& m, NEventSem&) { return waitUser(m, 5); }, kOk},
        MuxRow{"PostedWaitWithoutPlaceForUser", MuxState::Posted,
               [](NMuxWaitSem& m, NEventSem&) { return m.wait(0, nullptr); }, kOk},
        MuxRow{"PostedClose", MuxState::Posted,
               [](NMuxWaitSem& m, NEventSem&) { return m.close(); }, kOk}),
    [](const testing::TestParamInfo<MuxRow>& row) { return row.param.name; });

// ---- limits ----

TEST(SemaphoreTimeout, DefaultAppliesToObjectsBuiltAfterwards) {
  NEventSem before;
  EXPECT_EQ(before.getTimeout(), 1000u);
  // 31 is refused and 32 accepted, and the refusal leaves the 1000 in place.
  EXPECT_FALSE(NSemaphore::setDefaultTimeout(31));
  EXPECT_EQ(NSemaphore::getDefaultTimeout(), 1000u);
  EXPECT_TRUE(NSemaphore::setDefaultTimeout(32));
  NMutexSem after;
  EXPECT_EQ(after.getTimeout(), 32u);
  EXPECT_EQ(before.getTimeout(), 1000u);
  // The default outlives this test. FreshObjectWaitsItsSecond relies on 1000, so it has to be put
  // back.
  EXPECT_TRUE(NSemaphore::setDefaultTimeout(1000));
}

TEST(SemaphoreTimeout, SetTimeoutRefusesZeroAndOpenObjects) {
  NEventSem event;
  EXPECT_EQ(event.setTimeout(0), kZero);
  EXPECT_EQ(event.setTimeout(300), kOk);
  ASSERT_EQ(event.create(FALSE32, FALSE32), kOk);
  // An open object refuses a new limit and keeps the 300 it was opened with.
  EXPECT_EQ(event.setTimeout(400), kOpen);
  EXPECT_EQ(event.getTimeout(), 300u);
}

struct LimitRow {
  const char* name;
  ULONG objectTimeout;  // 0: leave the default
  ULONG limit;
  // The measured time may equal this value but must stay below belowMs.
  long atLeastMs;
  long belowMs;
};
void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class SemaphoreLimit : public testing::TestWithParam<LimitRow> {};

TEST_P(SemaphoreLimit, WaitEndsInTime) {
  const LimitRow& row = GetParam();
  NEventSem event;
  if (row.objectTimeout != 0) {
    ASSERT_EQ(event.setTimeout(row.objectTimeout), kOk);
  }
  ASSERT_EQ(event.create(FALSE32, FALSE32), kOk);
  STATUS status = kOk;
  const long ms = elapsedMs([&] { status = event.wait(row.limit); });
  EXPECT_EQ(status, kTimedOut);
  EXPECT_GE(ms, row.atLeastMs);
  EXPECT_LT(ms, row.belowMs);
}

// Lower bounds sit a few milliseconds under the limit to allow for rounding, as 995 for the
// default of 1000. Upper bounds are wide for slow machines, yet they still show which limit was
// used: 2000 is well under the object limit of 5000 that the explicit 60 overrides.
INSTANTIATE_TEST_SUITE_P(
    Table, SemaphoreLimit,
    testing::Values(LimitRow{"FreshObjectWaitsItsSecond", 0, NSemaphore::useObjectTimeout, 995,
                             3000},
                    LimitRow{"ObjectLimit250", 250, NSemaphore::useObjectTimeout, 245, 2000},
                    LimitRow{"ZeroReturnsAtOnce", 0, 0, 0, 100},
                    LimitRow{"ExplicitLimitBeatsObjectLimit", 5000, 60, 55, 2000}),
    [](const testing::TestParamInfo<LimitRow>& row) { return row.param.name; });

// ---- names ----

TEST(SemaphoreName, CreateNamesAndDisposeUnnames) {
  NEventSem event;
  ASSERT_EQ(event.create(FALSE32, FALSE32), kOk);
  EXPECT_STREQ(event.fullName(), "");
  EXPECT_FALSE(event.setName("x")) << "no renaming while open";
  ASSERT_EQ(event.close(), kOk);
  ASSERT_EQ(event.create("karvo-abc", FALSE32, FALSE32), kOk);
  EXPECT_STREQ(event.fullName(), "\\SEM32\\karvo-abc");
  ASSERT_EQ(event.close(), kOk);
  EXPECT_STREQ(event.fullName(), "\\SEM32\\karvo-abc") << "close keeps the name";
  // close gave up the last handle, so the system object is gone even though this object still
  // remembers the name. The failed open leaves it closed, ready for the next create.
  ASSERT_EQ(event.open("karvo-abc", 0), failed(ERROR_SEM_NOT_FOUND));
  EXPECT_FALSE(event.isOpen());
  ASSERT_EQ(event.create("karvo-abc", FALSE32, FALSE32), kOk);
  // Unlike close, dispose also forgets the name.
  ASSERT_EQ(event.dispose(), kOk);
  EXPECT_STREQ(event.fullName(), "");
  EXPECT_FALSE(event.isOpen());
}

TEST(SemaphoreName, EmptyNameReachesTheSystemAsText) {
  NMutexSem mutex;
  // A null name means unnamed, but an empty one is passed on and refused, and the object stays
  // closed without a name.
  EXPECT_EQ(mutex.create("", FALSE32, FALSE32), failed(ERROR_INVALID_NAME));
  EXPECT_FALSE(mutex.isOpen());
  EXPECT_STREQ(mutex.fullName(), "");
}

TEST(SemaphoreName, OpenByNameSharesTheObject) {
  NEventSem first;
  NEventSem second;
  ASSERT_EQ(first.create("karvo-shared-by-name", FALSE32, FALSE32), kOk);
  ASSERT_EQ(second.open("karvo-shared-by-name", 0), kOk);
  EXPECT_EQ(first.post(), kOk);
  EXPECT_EQ(second.wait(0), kOk);
}

// ---- muxwait lists ----

TEST(MuxWaitList, KeepsTheFirst64Pairs) {
  std::vector<NEventSem> events(70);
  std::vector<NSemListEntry> pairs;
  for (ULONG i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].create(FALSE32, FALSE32), kOk);
    // Event i gets the user number 100 + i, so the last pair kept, index 63, must come back with
    // 163.
    pairs.push_back({&events[i], 100 + i});
  }
  pairs.push_back({nullptr, 0});
  NMuxWaitSem mux;
  ASSERT_EQ(mux.createList(nullptr, DCMW_WAIT_ANY, FALSE32, pairs), kOk);
  // Room for 70 records on the way in, the number of records in the list on the way out.
  ULONG count = 70;
  SEMRECORD records[70] = {};
  ULONG attributes = 0;
  ASSERT_EQ(mux.query(&count, records, &attributes), kOk);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(records[63].hsemCur, events[63].handle());
  EXPECT_EQ(records[63].ulUser, 163u);
  // Index 64 is the first pair left out; had it been kept, the wait below would return kOk.
  ASSERT_EQ(events[64].post(), kOk);
  EXPECT_EQ(mux.wait(0, nullptr), kTimedOut) << "the 65th pair is not in the list";
}

TEST(MuxWaitList, NullFirstPointerGivesNoRecordsAndModeThreeWaitsForAll) {
  NMuxWaitSem empty;
  // The null pointer ends the list at once, and the 1 beside it is not used. A list without
  // records can still be created, and mode 3 comes back as DCMW_WAIT_ALL.
  ASSERT_EQ(empty.createList(nullptr, 3, FALSE32, {{nullptr, 1}}), kOk);
  ULONG count = 4;
  SEMRECORD records[4] = {};
  ULONG attributes = 0;
  ASSERT_EQ(empty.query(&count, records, &attributes), kOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(attributes, DCMW_WAIT_ALL);
}

TEST(MuxWaitList, ClosedSemaphoreGivesHandleZero) {
  // Never created, so its handle is 0. The system refuses that handle, and the mux object stays
  // closed.
  NEventSem closed;
  NMuxWaitSem mux;
  EXPECT_EQ(mux.createList(nullptr, DCMW_WAIT_ANY, FALSE32, {{&closed, 1}, {nullptr, 0}}),
            failed(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(mux.isOpen());
}

// ---- threads ----

TEST(EventSemThreads, WaitOnOneThreadPostOnAnother) {
  NEventSem event;
  ASSERT_EQ(event.create(FALSE32, FALSE32), kOk);
  // launch::async forces a second thread; a deferred call would not start before get(). The post
  // may come before or after the wait begins, and both orders pass because the event stays posted.
  auto waiter = std::async(std::launch::async, [&] { return event.wait(10000); });
  EXPECT_EQ(event.post(), kOk);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), kOk);
}

TEST(MutexSemThreads, DestructorReleasesAndCloses) {
  HMTX handle = 0;
  {
    NMutexSem mutex;
    // Created as owned by this thread, so the destructor meets a mutex that is still held.
    ASSERT_EQ(mutex.create(nullptr, TRUE32, FALSE32), kOk);
    handle = mutex.handle();
  }
  // Asks the system directly, as the object is gone; the handle number was saved before the scope
  // ended.
  EXPECT_EQ(DosRequestMutexSem(handle, 0), ERROR_INVALID_HANDLE) << "closed by the destructor";
}

}  // namespace
