// Queues between real processes: writers elsewhere, arming across processes,
// writers killed inside a write, owners that go away.
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "internal/namespace.h"
#include "platform/dosprocess.h"
#include "platform/dosqueues.h"
#include "platform/dossemaphores.h"
#include "queues/queue_state.h"

namespace {

namespace ns = platform::ns;
using testing_support::ChildProcess;

// Limit in milliseconds for waits on children and events. It stays well below the 30000 that
// paused children sleep, so a test gives up before such a child wakes and runs on.
constexpr int kChildMs = 10000;

// Opens the queue, writes `count` elements whose address, request and
// priority encode (writer number, sequence), then closes.
KARVO_CHILD(queueWriter) {
  const int writer = std::stoi(args.at(1));
  const int count = std::stoi(args.at(2));
  HQUEUE hq = 0;
  PID owner = 0;
  APIRET rc = DosOpenQueue(&owner, &hq, args.at(0).c_str());
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // DosOpenQueue reports the creator's process, which must be our parent. This holds only while
  // the test that created the queue spawns this child directly.
  if (owner != static_cast<PID>(getppid())) return 200;
  for (int i = 0; i < count && rc == NO_ERROR; ++i) {
    // The address is a label and is not dereferenced. Writer 2 at i = 5 sends address
    // 0x20000000005, request 2005, length 5 and priority 2. The shift by 40 needs 64-bit
    // addresses.
    const auto address = static_cast<std::uintptr_t>(writer) << 40 | static_cast<std::uintptr_t>(i);
    rc = DosWriteQueue(hq, ULONG(writer * 1000 + i), ULONG(i), reinterpret_cast<PVOID>(address),
                       ULONG(i % 3));
  }
  if (rc == NO_ERROR) rc = DosCloseQueue(hq);
  return static_cast<int>(rc);
}

// Stops inside its write (queue mutex held, element half linked), says so
// through the named event and waits to be killed.
HEV pausedEvent = 0;
KARVO_CHILD(writerKilledInWrite) {
  HQUEUE hq = 0;
  APIRET rc = DosOpenQueue(nullptr, &hq, args.at(0).c_str());
  // The event handle is a global because the hook below is a lambda without captures and has no
  // other way to reach it.
  if (rc == NO_ERROR) rc = DosOpenEventSem(args.at(1).c_str(), &pausedEvent);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // Installed after both opens, so the write below is the one that pauses. The post tells the
  // parent that the write is under way; the sleep then keeps the process there until the kill.
  platform::detail::setQueueWritePauseHookForTest([] {
    DosPostEventSem(pausedEvent);
    DosSleep(30000);
  });
  // The values 0x66 and priority 6 let the parent recognise this element and its place among those
  // of priority 3.
  DosWriteQueue(hq, 66, 6, reinterpret_cast<PVOID>(std::uintptr_t{0x66}), 6);
  // Reached only if the kill did not come in time.
  return 99;
}

KARVO_CHILD(writeOnce) {
  HQUEUE hq = 0;
  APIRET rc = DosOpenQueue(nullptr, &hq, args.at(0).c_str());
  // Fixed values: tests that spawn this child look for address 7.
  if (rc == NO_ERROR) rc = DosWriteQueue(hq, 7, 7, reinterpret_cast<PVOID>(std::uintptr_t{7}), 7);
  if (rc == NO_ERROR) rc = DosCloseQueue(hq);
  return static_cast<int>(rc);
}

// Reading, peeking and purging belong to the creating process alone.
KARVO_CHILD(tryToRead) {
  HQUEUE hq = 0;
  if (DosOpenQueue(nullptr, &hq, args.at(0).c_str()) != NO_ERROR) return 90;
  REQUESTDATA request{};
  ULONG length = 0;
  PVOID data = nullptr;
  ULONG element = 0;
  ULONG count = 0;
  // Every refused call is made without waiting, so a missing ownership check shows up as an exit
  // code instead of a child that hangs.
  if (DosReadQueue(hq, &request, &length, &data, 0, DCWW_NOWAIT, nullptr, 0) !=
      ERROR_QUE_PROC_NOT_OWNED) {
    return 91;
  }
  if (DosPeekQueue(hq, &request, &length, &data, &element, DCWW_NOWAIT, nullptr, 0) !=
      ERROR_QUE_PROC_NOT_OWNED) {
    return 92;
  }
  if (DosPurgeQueue(hq) != ERROR_QUE_PROC_NOT_OWNED) return 93;
  // Asking for the count is open to other processes. The count of 1 also shows that the refused
  // read and purge took nothing away.
  if (DosQueryQueue(hq, &count) != NO_ERROR || count != 1) return 94;
  return static_cast<int>(DosCloseQueue(hq));
}

// Creates the queue, tells the parent through the named event and then
// either closes and exits or waits to be killed.
KARVO_CHILD(queueOwner) {
  HQUEUE hq = 0;
  HEV ready = 0;
  APIRET rc = DosCreateQueue(&hq, QUE_FIFO, args.at(0).c_str());
  if (rc == NO_ERROR) rc = DosOpenEventSem(args.at(1).c_str(), &ready);
  // Posted only once the queue exists, so a parent that wakes can look for the name.
  if (rc == NO_ERROR) rc = DosPostEventSem(ready);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  // The close follows the post at once, so the parent's open may come before or after it.
  // OwnerGoes accepts both orders.
  if (args.at(2) == "close") return static_cast<int>(DosCloseQueue(hq));
  DosSleep(30000);
  return 99;
}

// Creates the queue, says so through the named event, then waits to be
// killed: asleep (args[2] "idle") or blocked in a waiting read ("reading").
KARVO_CHILD(serverToBeKilled) {
  HQUEUE hq = 0;
  HEV ready = 0;
  APIRET rc = DosCreateQueue(&hq, QUE_FIFO, args.at(0).c_str());
  if (rc == NO_ERROR) rc = DosOpenEventSem(args.at(1).c_str(), &ready);
  // In the "reading" case this post comes before the read begins, so it does not prove that the
  // server is asleep in it. The parent watches the queue's waiter count for that.
  if (rc == NO_ERROR) rc = DosPostEventSem(ready);
  if (rc != NO_ERROR) return static_cast<int>(rc);
  if (args.at(2) == "reading") {
    REQUESTDATA request{};
    ULONG length = 0;
    PVOID data = nullptr;
    // The queue is empty and nobody writes to it, so this call blocks until the process is killed.
    DosReadQueue(hq, &request, &length, &data, 0, DCWW_WAIT, nullptr, 0);
    return 98;  // never gets here: nothing is written before the kill
  }
  DosSleep(30000);
  return 99;
}

// All results of one read, so that a test can check them together. address is the data pointer as
// a number, since the elements carry labels and not real memory.
struct Read {
  APIRET rc;
  REQUESTDATA request;
  ULONG length;
  std::uintptr_t address;
  BYTE priority;
};

// Reads the next element in queue order (element code 0, no event). The fields start at zero, so
// only rc says whether an element was there.
Read readNow(HQUEUE hq, BOOL32 wait = DCWW_NOWAIT) {
  Read r{};
  PVOID data = nullptr;
  r.rc = DosReadQueue(hq, &r.request, &r.length, &data, 0, wait, &r.priority, 0);
  r.address = reinterpret_cast<std::uintptr_t>(data);
  return r;
}

TEST(QueueProcesses, SeveralWritersDeliverPidRequestAndPriorityOrder) {
  const char* name = "\\QUEUES\\karvo\\writers";
  constexpr int kWriters = 3;
  constexpr int kEach = 30;
  HQUEUE hq = 0;
  ASSERT_EQ(DosCreateQueue(&hq, QUE_PRIORITY, name), NO_ERROR);
  std::vector<ChildProcess> writers;
  for (int w = 1; w <= kWriters; ++w) {
    // The "30" must stay equal to kEach, which the count below relies on.
    writers.push_back(ChildProcess::spawn("queueWriter", {name, std::to_string(w), "30"}));
  }
  std::vector<PID> pids;
  for (auto& writer : writers) {
    pids.push_back(static_cast<PID>(writer.pid()));
    // All writers have ended before the first read, so the test also shows that elements stay in
    // the queue after their writers are gone.
    EXPECT_EQ(writer.wait(kChildMs), 0);
  }
  ULONG count = 0;
  ASSERT_EQ(DosQueryQueue(hq, &count), NO_ERROR);
  ASSERT_EQ(count, ULONG(kWriters * kEach));
  // At least as high as any priority written here (0 to 2), so the first element passes the order
  // check.
  int lastPriority = 15;
  // Indexed by writer number, so slot 0 stays unused. The -1 lets sequence 0 pass the "greater
  // than" check.
  std::vector<int> nextOf(kWriters + 1, -1);  // per writer and priority: increasing sequence
  std::set<std::uintptr_t> seen;
  for (ULONG n = 0; n < count; ++n) {
    const Read r = readNow(hq);
    ASSERT_EQ(r.rc, NO_ERROR);
    // Undoes the packing of queueWriter: the writer sits above bit 40, the sequence in the low 24
    // bits.
    const int writer = static_cast<int>(r.address >> 40);
    const int i = static_cast<int>(r.address & 0xFFFFFFu);
    ASSERT_GE(writer, 1);
    ASSERT_LE(writer, kWriters);
    EXPECT_EQ(r.request.pid, pids[static_cast<std::size_t>(writer - 1)]);
    EXPECT_EQ(r.request.ulData, ULONG(writer * 1000 + i));
    EXPECT_EQ(r.length, ULONG(i));
    EXPECT_EQ(r.priority, i % 3);
    EXPECT_LE(r.priority, lastPriority) << "higher priorities first";
    // Each priority starts a new sequence. With 30 elements a writer sends 2, 5, ... 29 at
    // priority 2 and then 0 + 1, 4, ... at priority 1, so without the reset the 1 would be
    // compared with 29 and fail.
    if (r.priority < lastPriority) nextOf.assign(kWriters + 1, -1);
    lastPriority = r.priority;
    EXPECT_GT(i, nextOf[static_cast<std::size_t>(writer)]) << "FIFO within a priority";
    nextOf[static_cast<std::size_t>(writer)] = i;
    seen.insert(r.address);
  }
  // 3 writers times 30 distinct addresses make 90; an element delivered twice would lower the
  // number.
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kEach});
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST(QueueProcesses, AWriteInAnotherProcessPostsTheArmedSharedEvent) {
  const char* name = "\\QUEUES\\karvo\\armed";
  HQUEUE hq = 0;
  HEV hev = 0;
  ASSERT_EQ(DosCreateQueue(&hq, QUE_PRIORITY, name), NO_ERROR);
  // The event has no name but is shared, because the process that writes has to post it.
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE32), NO_ERROR);
  REQUESTDATA request{};
  ULONG length = 0;
  PVOID data = nullptr;
  ULONG element = 0;
  BYTE priority = 0;
  // A peek that finds the queue empty arms the event. It must come before the spawn, or the
  // child's element could already be there and the peek would not return ERROR_QUE_EMPTY.
  ASSERT_EQ(DosPeekQueue(hq, &request, &length, &data, &element, DCWW_NOWAIT, &priority, hev),
            ERROR_QUE_EMPTY);
  auto child = ChildProcess::spawn("writeOnce", {name});
  EXPECT_EQ(DosWaitEventSem(hev, kChildMs), NO_ERROR);
  EXPECT_EQ(child.wait(kChildMs), 0);
  const Read r = readNow(hq);
  EXPECT_EQ(r.rc, NO_ERROR);
  // The element names the process that wrote it, even though that process has ended by now.
  EXPECT_EQ(r.request.pid, static_cast<PID>(child.pid()));
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST(QueueProcesses, OnlyTheCreatorReadsPeeksAndPurges) {
  const char* name = "\\QUEUES\\karvo\\owned";
  HQUEUE hq = 0;
  ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, name), NO_ERROR);
  // Gives the child something it could wrongly take; tryToRead expects to count exactly this one
  // element.
  ASSERT_EQ(DosWriteQueue(hq, 0, 0, nullptr, 0), NO_ERROR);
  auto child = ChildProcess::spawn("tryToRead", {name});
  EXPECT_EQ(child.wait(kChildMs), 0);
  EXPECT_EQ(readNow(hq).rc, NO_ERROR) << "the element is still there";
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST(QueueProcesses, AWaitingReadIsWokenByAnotherProcess) {
  const char* name = "\\QUEUES\\karvo\\woken";
  HQUEUE hq = 0;
  ASSERT_EQ(DosCreateQueue(&hq, QUE_FIFO, name), NO_ERROR);
  auto child = ChildProcess::spawn("writeOnce", {name});
  // The child may write before or after this read starts to wait. Both orders must deliver the
  // element, so the test needs no timing.
  const Read r = readNow(hq, DCWW_WAIT);
  EXPECT_EQ(r.rc, NO_ERROR);
  EXPECT_EQ(r.address, 7u);
  EXPECT_EQ(child.wait(kChildMs), 0);
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

TEST(QueueProcesses, AWriterKilledInsideAWriteLeavesQueueAndNamespaceUsable) {
  const char* name = "\\QUEUES\\karvo\\killed-writer";
  const char* paused = "\\SEM32\\karvo\\writer-paused";
  HQUEUE hq = 0;
  HEV hev = 0;
  ASSERT_EQ(DosCreateQueue(&hq, QUE_PRIORITY, name), NO_ERROR);
  ASSERT_EQ(DosCreateEventSem(paused, &hev, 0, FALSE32), NO_ERROR);
  // An element that is completely linked before the interrupted write, to show that the repair
  // keeps it.
  ASSERT_EQ(DosWriteQueue(hq, 1, 1, reinterpret_cast<PVOID>(std::uintptr_t{1}), 3), NO_ERROR);
  auto child = ChildProcess::spawn("writerKilledInWrite", {name, paused});
  // Returns once the child is inside its write, so the kill cannot come too early.
  ASSERT_EQ(DosWaitEventSem(hev, kChildMs), NO_ERROR);
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait(kChildMs), 128 + SIGKILL);

  // The next locker rebuilds the lists: the dead writer's element was marked
  // queued, so it is delivered in its place (priority 6 before 3).
  ULONG count = 0;
  // The first call on the queue after the death, so this is where the repair has to happen.
  ASSERT_EQ(DosQueryQueue(hq, &count), NO_ERROR);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(DosWriteQueue(hq, 2, 2, reinterpret_cast<PVOID>(std::uintptr_t{2}), 3), NO_ERROR);
  // 0x66 has priority 6 and comes first. 1 and 2 share priority 3 and follow in the order they
  // were written, so the element from before the kill precedes the one added after the repair.
  const std::uintptr_t expected[] = {0x66, 1, 2};
  for (std::uintptr_t address : expected) EXPECT_EQ(readNow(hq).address, address);
  EXPECT_EQ(readNow(hq).rc, ERROR_QUE_EMPTY);

  HQUEUE other = 0;
  // Creating another queue shows that the death left the namespace as a whole usable, not only the
  // damaged queue.
  EXPECT_EQ(DosCreateQueue(&other, QUE_FIFO, "\\QUEUES\\karvo\\after-kill"), NO_ERROR);
  EXPECT_EQ(DosCloseQueue(other), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
}

// The parameter is how the owner leaves, "close" or "kill", and is passed on to queueOwner as its
// third argument.
class OwnerGoes : public ::testing::TestWithParam<const char*> {};

TEST_P(OwnerGoes, WritersSeeTheQueueVanish) {
  const std::string how = GetParam();
  // The parameter is part of both names, so that the two cases do not meet in the same namespace.
  const std::string name = "\\QUEUES\\karvo\\owner-" + how;
  const std::string ready = "\\SEM32\\karvo\\owner-ready-" + how;
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(ready.c_str(), &hev, 0, FALSE32), NO_ERROR);
  auto owner = ChildProcess::spawn("queueOwner", {name, ready, how});
  ASSERT_EQ(DosWaitEventSem(hev, kChildMs), NO_ERROR);
  HQUEUE hq = 0;
  // Not asserted: in the "close" case the owner may already have closed the queue. The branch
  // below checks each outcome.
  const APIRET opened = DosOpenQueue(nullptr, &hq, name.c_str());
  if (how == "kill") owner.kill(SIGKILL);
  owner.wait(kChildMs);  // reaped: a zombie would still count as alive

  if (opened == NO_ERROR) {
    // The open came in time, yet the handle is useless once the owner is gone. It still counts as
    // ours and has to be closed, which must succeed.
    EXPECT_EQ(DosWriteQueue(hq, 0, 0, nullptr, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCloseQueue(hq), NO_ERROR);
  } else {
    EXPECT_EQ(opened, ERROR_QUE_NAME_NOT_EXIST) << "the owner closed before our open";
  }
  HQUEUE again = 0;
  // After either outcome the old queue can no longer be found by name, and the create that follows
  // can use the name.
  EXPECT_EQ(DosOpenQueue(nullptr, &again, name.c_str()), ERROR_QUE_NAME_NOT_EXIST);
  EXPECT_EQ(DosCreateQueue(&again, QUE_FIFO, name.c_str()), NO_ERROR) << "the name is free";
  EXPECT_EQ(DosCloseQueue(again), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Queue, OwnerGoes, ::testing::Values("close", "kill"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           // The text of the parameter becomes part of the test's name, so it may
                           // hold only letters, digits and underscores.
                           return std::string(row.param);
                         });

// Once its creator has ended, a queue is gone for every purpose: the handles
// its clients still hold are refused, however the creator was stopped (a
// reader asleep in the queue is no proof of life), and a new server takes
// the name at once.
class ServerKilled : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerKilled, OldHandlesAreRefusedAndANewServerTakesTheNameAtOnce) {
  const std::string where = GetParam();
  const std::string name = "\\QUEUES\\karvo\\killed-server-" + where;
  const std::string ready = "\\SEM32\\karvo\\killed-server-ready-" + where;
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(ready.c_str(), &hev, 0, FALSE32), NO_ERROR);
  auto server = ChildProcess::spawn("serverToBeKilled", {name, ready, where});
  ASSERT_EQ(DosWaitEventSem(hev, kChildMs), NO_ERROR);
  HQUEUE old = 0;
  ASSERT_EQ(DosOpenQueue(nullptr, &old, name.c_str()), NO_ERROR);
  if (where == "reading") {
    // Looks straight at the header in shared memory, because no queue call used here tells that a
    // reader is asleep.
    const auto* header =
        static_cast<const platform::detail::QueueHeader*>(ns::resolve(ns::Kind::Queue, old));
    ASSERT_NE(header, nullptr);
    // Polls up to 5000 times with a sleep of 1 ms, so at least about five seconds. Killing earlier
    // could hit the server before its read and leave the "reading" case untested.
    for (int i = 0; i < 5000 && header->waiters.load() == 0; ++i) DosSleep(1);
    ASSERT_NE(header->waiters.load(), 0u) << "the server sleeps in its read";
  }
  server.kill(SIGKILL);
  // The wait also reaps the server; until then it would be a zombie and could pass for alive.
  ASSERT_EQ(server.wait(kChildMs), 128 + SIGKILL);

  // Repeated because the refusal must last: the first write may be the one that notices the death,
  // and the later ones must get the same answer.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(DosWriteQueue(old, 1, 1, nullptr, 0), ERROR_INVALID_HANDLE) << "write " << i;
  }
  ULONG count = 0;
  EXPECT_EQ(DosQueryQueue(old, &count), ERROR_INVALID_HANDLE);

  HQUEUE fresh = 0;
  ASSERT_EQ(DosCreateQueue(&fresh, QUE_FIFO, name.c_str()), NO_ERROR)
      << "the name is free while an old client still holds the dead queue";
  // Opens by name, so it must reach the new queue and not the dead one, which still has an opener
  // here.
  auto client = ChildProcess::spawn("writeOnce", {name});
  EXPECT_EQ(client.wait(kChildMs), 0) << "a new client opens the new queue and writes";
  const Read r = readNow(fresh);
  EXPECT_EQ(r.rc, NO_ERROR);
  EXPECT_EQ(r.address, 7u);
  // Tried again now that a queue of the same name exists: the old handle must not lead to the new
  // queue.
  EXPECT_EQ(DosWriteQueue(old, 1, 1, nullptr, 0), ERROR_INVALID_HANDLE) << "still the old queue";
  // The dead queue's handle is refused for every use above but can still be closed, which ends the
  // last opening this client holds.
  EXPECT_EQ(DosCloseQueue(old), NO_ERROR);
  EXPECT_EQ(DosCloseQueue(fresh), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Queue, ServerKilled, ::testing::Values("idle", "reading"),
                         [](const ::testing::TestParamInfo<const char*>& row) {
                           // Turns the parameter, which also selects the child's behaviour, into a
                           // readable test name.
                           return std::string(row.param) == "idle"
                                      ? std::string("WhileIdle")
                                      : std::string("WhileBlockedInARead");
                         });

}  // namespace
