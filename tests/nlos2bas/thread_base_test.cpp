// NThreadBase: construction and its failures, start, waitKill, waitActive,
// kills in every kind of wait, the heap.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "named_rows.h"
#include "nlos2bas/exception.h"
#include "nlos2bas/report.h"
#include "nlos2bas/thread.h"
#include "platform/faults.h"
#include "platform/sockets.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// Upper limit for waits that should succeed, so a thread that never starts or ends fails its test
// instead of hanging the run.
constexpr ULONG kBoundedMs = 5000;

// Fields of the packed records are read by value, never bound to a reference.
ULONG value(ULONG field) { return field; }

// Copies of the error reports raised while it lives.
class ReportLog {
 public:
  // The handler is a plain function with no object pointer, so capture is static and the records
  // live in static storage shared by every ReportLog. Destroying a log puts the earlier handler
  // back and empties that storage for the next test.
  ReportLog() { previous_ = setErrorReportHandler(capture); }
  ~ReportLog() {
    setErrorReportHandler(previous_);
    const std::lock_guard<std::mutex> lock(mutex());
    records().clear();
  }
  // Returns a copy made under the lock and leaves the stored records where they are, so a second
  // call gives them again. Only the destructor clears them.
  std::vector<ErrorReport> taken() {
    const std::lock_guard<std::mutex> lock(mutex());
    return records();
  }

 private:
  // May run on whichever thread raises the report, hence the lock. The record is copied first and
  // fixErrorReport then works on the stored copy, so the caller's const record is left alone.
  // Records of another size are ignored.
  static LONG capture(const BYTE* record, ULONG size) {
    if (size != sizeof(ErrorReport)) return 0;
    const std::lock_guard<std::mutex> lock(mutex());
    records().push_back(*reinterpret_cast<const ErrorReport*>(record));
    fixErrorReport(&records().back());
    return 0;
  }
  // A function-local static is built on first use, so it exists whenever capture is called.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<ErrorReport>& records() {
    static std::vector<ErrorReport> r;
    return r;
  }
  ReportHandler previous_;
};

// A worker whose body is given by the test; it stops when asked.
class Worker : public NThreadBase {
 public:
  explicit Worker(ULONG heapKb = 0) : NThreadBase(heapKb) {}
  ~Worker() override = default;

  // Atomic because the test thread and the worker's thread both use it. It only asks: a body that
  // never looks at quit goes on until it is killed.
  std::atomic<bool> quit{false};
  std::atomic<bool> inBody{false};
  // Assign body before resume. The worker's thread reads it without a lock, and the suspended
  // start is what keeps it from being read earlier.
  std::function<void(Worker&)> body = [](Worker& self) {
    while (!self.quit.load()) DosSleep(1);
  };

  // inBody is set before the body is called, so seeing it true means the thread has got this far,
  // not that the body already blocks in its wait.
  ULONG threadEntry() override {
    inBody = true;
    body(*this);
    return 0;
  }
  NMemberThread* memberThread() { return thread; }
  // Polls up to 5000 times with a one-millisecond sleep, so at least about five seconds, then
  // answers from a last look at the flag.
  bool waitInBody() {
    for (int i = 0; i < 5000 && !inBody.load(); ++i) DosSleep(1);
    return inBody.load();
  }
};

// The end of a worker's thread, also when it ended before the test looked.
bool ended(Worker& worker) {
  return DosWaitEventSem(worker.memberThread()->endSemaphore(), kBoundedMs) == NO_ERROR;
}

TEST(NThreadBase, ConstructedSuspendedThenRunsAfterResume) {
  Worker worker;
  // A created but suspended thread already counts as running. waitActive tells the difference: it
  // times out until the thread has really begun.
  EXPECT_EQ(worker.isRunning(), 1u);
  EXPECT_NE(worker.tid(), 0u);
  EXPECT_EQ(worker.waitActive(0), makeStatus(nst::TIMED_OUT));
  EXPECT_FALSE(worker.inBody.load());
  ASSERT_EQ(worker.resume(), nst::OK);
  EXPECT_EQ(worker.waitActive(kBoundedMs), nst::OK);
  // The start stays posted once it has happened, so even a wait of 0 succeeds now.
  EXPECT_EQ(worker.waitActive(0), nst::OK);
  worker.quit = true;
  EXPECT_EQ(worker.waitKill(kBoundedMs), nst::OK);
  EXPECT_EQ(worker.isRunning(), 0u);
  EXPECT_EQ(worker.waitActive(0), makeStatus(nst::NOT_RUNNING));
}

TEST(NThreadBase, StackIsTheDefaultAndTheThreadObjectIsOwned) {
  Worker worker;
  ASSERT_NE(worker.memberThread(), nullptr);
  EXPECT_EQ(worker.memberThread()->stackBytes(), NThread::defaultStackSize());
  // No resume was called, so this also shows that the base class creates its thread suspended.
  EXPECT_EQ(worker.memberThread()->isSuspended(), 1u);
}

TEST(NThreadBase, WaitKillOnAnEndedThreadReturnsAtOnceWithoutReport) {
  ReportLog log;
  Worker worker;
  // Set before resume, so the default body's loop finds quit true at its first check and the
  // thread ends without help.
  worker.quit = true;
  ASSERT_EQ(worker.resume(), nst::OK);
  // Waiting for the end here keeps waitKill from meeting a live thread, which it could report and
  // kill.
  ASSERT_TRUE(ended(worker));
  EXPECT_EQ(worker.waitKill(kBoundedMs), nst::OK);
  // A limit of 0 kills a running thread, but on one that has ended it must do nothing and still
  // answer OK.
  EXPECT_EQ(worker.waitKill(0), nst::OK);
  EXPECT_TRUE(log.taken().empty());
}

TEST(NThreadBase, WaitKillZeroOnARunningThreadReportsAndKills) {
  ReportLog log;
  Worker worker;
  ASSERT_EQ(worker.resume(), nst::OK);
  // Without this the kill could hit a thread that has not reached its body yet.
  ASSERT_TRUE(worker.waitInBody());
  // Read before the kill, as the report must carry the id of the thread while it lived.
  const TID tid = worker.tid();
  EXPECT_EQ(worker.waitKill(0), nst::OK);
  EXPECT_EQ(worker.isRunning(), 0u);
  const std::vector<ErrorReport> reports = log.taken();
  ASSERT_EQ(reports.size(), 1u);
  const ErrorReport& report = reports[0];
  EXPECT_STREQ(report.file, "nlos2bas.cpp");
  EXPECT_STREQ(report.function, "NThreadBase::waitKill(ULONG)");
  // The reported line is compared exactly, so a change to the number that waitKill reports must be
  // made here too.
  EXPECT_EQ(value(report.line), 116u);
  EXPECT_EQ(value(report.code), 1u);
  EXPECT_EQ(value(report.origin), 0u);
  EXPECT_EQ(value(report.causeCode), 0u);
  EXPECT_EQ(value(report.causeOrigin), tid);
  ASSERT_EQ(value(report.messageCount), 1u);
  EXPECT_STREQ(report.messages[0], "### killing thread ###");
}

TEST(NThreadBase, WaitKillWithoutLimitWaitsForTheThread) {
  ReportLog log;
  Worker worker;
  // quit becomes true only after all twenty sleeps. A thread killed halfway would leave it false,
  // which is how the test tells a natural end from a kill.
  worker.body = [](Worker& self) {
    for (int i = 0; i < 20; ++i) DosSleep(1);
    self.quit = true;
  };
  ASSERT_EQ(worker.resume(), nst::OK);
  EXPECT_EQ(worker.waitKill(SEM_INDEFINITE_WAIT), nst::OK);
  EXPECT_TRUE(worker.quit.load());  // ended by itself, not killed
  EXPECT_TRUE(log.taken().empty());
}

// A second run posts sevStart again while it is still posted: the report
// names the failure and the body runs all the same.
TEST(NThreadBase, FailedStartPostIsReportedAndTheBodyRuns) {
  ReportLog log;
  Worker worker;
  worker.quit = true;
  ASSERT_EQ(worker.resume(), nst::OK);
  ASSERT_TRUE(ended(worker));
  // Cleared so that the check after the second run proves the body was entered again, not just the
  // first time.
  worker.inBody = false;
  // Starts the member thread directly, beneath NThreadBase. It comes up suspended again and needs
  // its own resume. quit is still true, so the second body returns at once.
  ASSERT_EQ(worker.memberThread()->start(), nst::OK);
  ASSERT_EQ(worker.resume(), nst::OK);
  // start resets the end semaphore, so this waits for the end of the second run and not for the
  // first one's leftover post.
  ASSERT_TRUE(ended(worker));
  EXPECT_TRUE(worker.inBody.load());
  const std::vector<ErrorReport> reports = log.taken();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_STREQ(reports[0].function, "NThreadBase::threadEntryBase()");
  EXPECT_EQ(value(reports[0].line), 80u);
  EXPECT_EQ(value(reports[0].causeCode), nst::SYSTEM_CALL_FAILED);
  EXPECT_EQ(value(reports[0].causeOrigin), ERROR_ALREADY_POSTED);
  ASSERT_EQ(value(reports[0].messageCount), 1u);
  EXPECT_STREQ(reports[0].messages[0], "sevActive.post");
}

// ---- Kills in each kind of wait; the object is deleted right after.

void sleepForever(Worker&) { DosSleep(SEM_INDEFINITE_WAIT); }

void waitOnSemaphore(Worker&) {
  NEventSem never;
  // Nobody posts this semaphore. Should create fail, the body returns and the thread ends by
  // itself, so no kill is reported and the row fails on its report count.
  if (never.create(FALSE32, FALSE32) == nst::OK) never.wait(SEM_INDEFINITE_WAIT);
}

void waitInSelect(Worker&) {
  const int s = os2::socket(os2::kAfInet, 2, 0);  // a datagram socket nobody writes to
  // Closes the socket when the function's scope is left, so no explicit close is needed after
  // select.
  struct Close {
    int s;
    ~Close() { os2::soclose(s); }
  } closer{s};
  os2::fd_set readSet;
  os2::fdZero(&readSet);
  os2::fdSet(s, &readSet);
  // The first argument is the highest descriptor plus one: for socket 5 it is 6. The null timeout
  // means no time limit.
  os2::select(s + 1, &readSet, nullptr, nullptr, nullptr);
}

struct KillRow {
  const char* name;
  void (*body)(Worker&);
};

class NThreadBaseKill : public testing::TestWithParam<KillRow> {};

TEST_P(NThreadBaseKill, EndsTheWaitAndTheObjectCanGoAtOnce) {
  // Held by pointer so that the test can destroy the worker right after the kill.
  auto worker = std::make_unique<Worker>();
  worker->body = GetParam().body;
  ASSERT_EQ(worker->resume(), nst::OK);
  ASSERT_TRUE(worker->waitInBody());
  ReportLog log;
  // These bodies never end by themselves, so the 20 ms run out, waitKill reports once and then
  // kills. The delay also gives the thread time to go from setting inBody into its blocking call.
  EXPECT_EQ(worker->waitKill(20), nst::OK);
  EXPECT_EQ(log.taken().size(), 1u);
  // Nothing waits between the kill and this delete, so waitKill may return only when the thread no
  // longer uses the object.
  worker.reset();
}

INSTANTIATE_TEST_SUITE_P(Waits, NThreadBaseKill,
                         testing::Values(KillRow{"Sleep", sleepForever},
                                         KillRow{"EventSemaphore", waitOnSemaphore},
                                         KillRow{"Select", waitInSelect}),
                         [](const testing::TestParamInfo<KillRow>& row) { return row.param.name; });

TEST(NThreadBase, KillOfASuspendedWorker) {
  Worker worker;
  ASSERT_EQ(worker.resume(), nst::OK);
  ASSERT_TRUE(worker.waitInBody());
  ASSERT_EQ(worker.memberThread()->suspend(), nst::OK);
  EXPECT_EQ(worker.kill(), nst::OK);
  EXPECT_EQ(worker.isRunning(), 0u);
  // The kill must also clear the suspended mark, or the ended thread would still look frozen.
  EXPECT_EQ(worker.memberThread()->isSuspended(), 0u);
}

TEST(NThreadBase, DestructorKillsAThreadNeverResumed) {
  auto worker = std::make_unique<Worker>();
  EXPECT_EQ(worker->isRunning(), 1u);
  // Unlike a worker whose body runs, one that was never resumed can be deleted. There is nothing
  // to compare: the test passes when the destructor returns.
  worker.reset();
}

// Deleting a worker whose body still runs: the report names it and the
// process ends before anything calls into the destroyed object. The
// child's handler ends the child with 42 on exactly that report.
constexpr int kDeletingReported = 42;

// Never returns: every path ends the child with a status that names the outcome. 2 is a record of
// the wrong size, 3 a report other than the awaited one and 42 the awaited one.
LONG exitOnDeletingReport(const BYTE* record, ULONG size) {
  if (size != sizeof(ErrorReport)) _exit(2);
  ErrorReport report = *reinterpret_cast<const ErrorReport*>(record);
  fixErrorReport(&report);
  // The order matters: the message is compared only once the count says there is exactly one.
  const bool expected = value(report.line) == 130 && value(report.messageCount) == 1 &&
                        std::strcmp(report.messages[0], "### deleting a running thread ###") == 0;
  _exit(expected ? kDeletingReported : 3);
}

KARVO_CHILD(deleteRunningWorker) {
  setErrorReportHandler(exitOnDeletingReport);
  auto* worker = new Worker;
  // 4 means the setup failed. The body must be running before the delete, as a suspended worker is
  // killed without ending the process.
  if (worker->resume() != nst::OK || !worker->waitInBody()) return 4;
  delete worker;
  return 0;  // the delete went on as if nothing were wrong
}

TEST(NThreadBase, DeletingARunningWorkerIsReportedAndEndsTheProcess) {
  // The name must match the one given to KARVO_CHILD above.
  auto child = testing_support::ChildProcess::spawn("deleteRunningWorker");
  EXPECT_EQ(child.wait(20000), kDeletingReported)
      << "the child's end: 42 is the report, 0 a delete that went on";
}

// A derived constructor that throws: the base destructor kills the
// suspended thread as the exception leaves.
class FailingWorker : public Worker {
 public:
  // Worker is complete when this throws, so its destructor and that of NThreadBase run, while
  // FailingWorker's own does not.
  FailingWorker() { throw std::runtime_error("derived part failed"); }
};

TEST(NThreadBase, DerivedConstructorThrowingLeavesNoThread) {
  EXPECT_THROW(FailingWorker(), std::runtime_error);
}

TEST(NThreadBase, AllocAndFreeUseTheHeap) {
  Worker worker(32);
  void* block = worker.alloc(100);
  ASSERT_NE(block, nullptr);
  // Writes the whole block, so the heap has to provide all 100 bytes.
  std::memset(block, 0x5A, 100);
  EXPECT_EQ(worker.free(block), nst::OK);
  // Unlike the C library's free, which ignores null, this one answers with a status.
  EXPECT_EQ(worker.free(nullptr), makeStatus(nst::NULL_BLOCK));
}

// ---- Construction failures, through the platform's fault seam.

struct ConstructionFault {
  const char* name;
  platform::FaultSite site;
  ULONG line;
  USHORT code;
  ULONG causeCode;
  ULONG causeOrigin;
  const char* message;  // null: none
};

class NThreadBaseConstruction : public testing::TestWithParam<ConstructionFault> {
 protected:
  // A fault that a failed test never used up would otherwise strike in the next one.
  void TearDown() override { platform::clearFaults(); }
};

TEST_P(NThreadBaseConstruction, ThrowsTheExactRecord) {
  const ConstructionFault& row = GetParam();
  // Set right before the constructor so that nothing else can use up the fault.
  platform::failNext(row.site, 1, ERROR_NOT_ENOUGH_MEMORY);
  try {
    Worker worker;
    // Reached only if the constructor did not throw.
    FAIL() << "constructed";
  } catch (const SException& thrown) {
    EXPECT_EQ(thrown.kind(), SException::kExternal);
    const ErrorReport& record = thrown.record();
    EXPECT_STREQ(record.file, "nlos2bas.cpp");
    EXPECT_STREQ(record.function, "NThreadBase::NThreadBase(ULONG)");
    EXPECT_EQ(value(record.line), row.line);
    EXPECT_EQ(value(record.code), row.code);
    EXPECT_EQ(value(record.origin), 0u);
    EXPECT_EQ(value(record.causeCode), row.causeCode);
    EXPECT_EQ(value(record.causeOrigin), row.causeOrigin);
    // A null message in the row means the record must hold none, so messages[0] is not looked at.
    if (row.message == nullptr) {
      EXPECT_EQ(value(record.messageCount), 0u);
    } else {
      ASSERT_EQ(value(record.messageCount), 1u);
      EXPECT_STREQ(record.messages[0], row.message);
    }
  }
}

// In the first two rows the injected error comes back as causeOrigin, with a message naming the
// failed step. The thread object's row has its own code, no cause and no message.
INSTANTIATE_TEST_SUITE_P(
    Faults, NThreadBaseConstruction,
    testing::Values(ConstructionFault{"Heap", platform::FaultSite::MemoryAlloc, 42, 91,
                                      nst::SYSTEM_CALL_FAILED, ERROR_NOT_ENOUGH_MEMORY,
                                      "theHeap.create"},
                    ConstructionFault{"StartSemaphore", platform::FaultSite::SemaphoreCreate, 46,
                                      91, nst::SYSTEM_CALL_FAILED, ERROR_NOT_ENOUGH_MEMORY,
                                      "sevStart.create()"},
                    ConstructionFault{"ThreadObject", platform::FaultSite::ObjectAlloc, 53, 144, 0,
                                      0, nullptr}),
    [](const testing::TestParamInfo<ConstructionFault>& row) { return row.param.name; });

TEST(NThreadBase, ThreadThatCannotBeCreatedLeavesAnIdleObject) {
  platform::failNext(platform::FaultSite::ThreadCreate, 1, ERROR_NOT_ENOUGH_MEMORY);
  Worker worker;
  // A failed thread creation does not throw, unlike the failures above. The object exists but has
  // nothing to resume, and waitKill finds nothing to kill.
  EXPECT_EQ(worker.isRunning(), 0u);
  EXPECT_EQ(worker.resume(), makeStatus(nst::NOT_RUNNING));
  EXPECT_EQ(worker.waitKill(0), nst::OK);
  EXPECT_EQ(worker.memberThread()->endSemaphore(), 0u);
}

}  // namespace
