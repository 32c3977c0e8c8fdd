// NServerQueue and NClientQueue between real processes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "nlos2bas/queue.h"
#include "platform/dosprocess.h"
#include "platform/dossemaphores.h"

namespace {

using testing_support::ChildProcess;

// The server and its child processes pass this same size when they create or open the queue.
constexpr ULONG kHeapKB = 256;
// An upper limit for a wait, not a delay: the waits return as soon as the event is posted or the
// child ends.
constexpr int kChildMs = 10000;

// What a writer puts into each element.
struct Message {
  // The struct holds its data inline and has no pointers, since another process reads the bytes
  // written here.
  int writer;
  int sequence;
  char text[24];
};

HEV openEvent(const std::string& name) {
  HEV hev = 0;
  // A result of 0 means the event could not be opened; the children check for it and exit with
  // code 90.
  return DosOpenEventSem(name.c_str(), &hev) == NO_ERROR ? hev : 0;
}

// args: queue name, writer number, element count.
KARVO_CHILD(clientWriter) {
  NClientQueue client;
  STATUS status = client.open(args.at(0).c_str(), kHeapKB);
  // The exit code tells the parent which step failed: 100 plus the status code for open or send,
  // 98 for no element, 97 for close.
  if (status != nst::OK) return 100 + statusCode(status);
  const int writer = std::stoi(args.at(1));
  const int count = std::stoi(args.at(2));
  // The loop also ends at the first failed send, and status then carries that failure to the check
  // after the loop.
  for (int i = 0; i < count && status == nst::OK; ++i) {
    // The message is built in place in the queue's heap and stays pending until send hands it
    // over, so each round must send before it allocates again.
    auto* message = static_cast<Message*>(client.allocElement(sizeof(Message)));
    if (message == nullptr) return 98;
    message->writer = writer;
    message->sequence = i;
    std::snprintf(message->text, sizeof message->text, "w%d#%d", writer, i);
    // The parent can recompute both values from the message: writer 2 with i = 39 sends request
    // 2039 at priority 3. With 40 elements, each of the priorities 0 to 3 gets ten.
    status = client.send(ULONG(writer * 1000 + i), BYTE(i % 4));
  }
  if (status != nst::OK) return 100 + statusCode(status);
  return client.close() == nst::OK ? 0 : 97;
}

// Writes one element once the named event is posted.
KARVO_CHILD(writeOnEvent) {
  NClientQueue client;
  const HEV go = openEvent(args.at(1));
  // The queue is opened before the wait, so the write is all that remains once the event is
  // posted.
  if (client.open(args.at(0).c_str(), kHeapKB) != nst::OK || go == 0) return 90;
  if (DosWaitEventSem(go, kChildMs) != NO_ERROR) return 91;
  // The 5 bytes are the four letters and the terminator, so the reader gets a complete C string.
  return client.write(5, "late", 5, 0) == nst::OK ? 0 : 92;
}

// Writes without end (bounded) until it is killed; says when the first
// element is in.
KARVO_CHILD(busyWriter) {
  NClientQueue client;
  const HEV first = openEvent(args.at(1));
  if (client.open(args.at(0).c_str(), kHeapKB) != nst::OK || first == 0) return 90;
  if (client.write(1, "first", 6, 0) != nst::OK) return 91;
  // Posted after the write succeeded, so a parent woken by it can rely on "first" being in the
  // queue.
  DosPostEventSem(first);
  // Results are ignored, so a failed write, for instance on a full heap, does not end the loop.
  // Priority 1 places these elements ahead of "first", which has 0.
  for (int i = 0; i < 1000000; ++i) client.write(2, "more", 5, 1);
  return 0;
}

// Creates the server, says so, waits for the word to go and exits.
KARVO_CHILD(serverThatExits) {
  NServerQueue server;
  const HEV ready = openEvent(args.at(1));
  const HEV go = openEvent(args.at(2));
  // The conditions run from left to right, so no queue is created unless both events could be
  // opened.
  if (ready == 0 || go == 0 || server.create(args.at(0).c_str(), kHeapKB, 1) != nst::OK) return 90;
  DosPostEventSem(ready);
  if (DosWaitEventSem(go, kChildMs) != NO_ERROR) return 91;
  return server.close() == nst::OK ? 0 : 92;
}

// Creates the server, says so, and sleeps until it is killed.
KARVO_CHILD(serverToBeKilled) {
  NServerQueue server;
  const HEV ready = openEvent(args.at(1));
  if (ready == 0 || server.create(args.at(0).c_str(), kHeapKB, 1) != nst::OK) return 90;
  DosPostEventSem(ready);
  // The parent's kill should end the process during this sleep; exit code 91 means that it did not
  // come within 30 seconds.
  DosSleep(30000);
  return 91;
}

// Owns an event semaphore for the length of a test. It must exist before a child that uses it is
// spawned, because the children open it by name and do not create it. Copying is disabled since
// two owners would close the same handle.
class NamedEvent {
 public:
  explicit NamedEvent(std::string name) : name_(std::move(name)) {
    // The last argument creates the event in the unposted state, so a wait blocks until someone
    // posts it.
    EXPECT_EQ(DosCreateEventSem(name_.c_str(), &hev_, 0, FALSE32), NO_ERROR);
  }
  ~NamedEvent() { DosCloseEventSem(hev_); }
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  const std::string& name() const { return name_; }
  HEV hev() const { return hev_; }

 private:
  std::string name_;
  HEV hev_ = 0;
};

TEST(QueueBetweenProcesses, WritersElementsArriveAtTheirAddressesInPriorityOrder) {
  const std::string name = "karvo\\lib-writers";
  NServerQueue server;
  // The queue must exist before the writers are spawned: a client's open does not build the shared
  // heap, and without it the children would exit with an error.
  ASSERT_EQ(server.create(name.c_str(), kHeapKB, 1), nst::OK);
  constexpr int kWriters = 3;
  constexpr int kEach = 40;
  std::vector<ChildProcess> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(
        ChildProcess::spawn("clientWriter", {name, std::to_string(w), std::to_string(kEach)}));
  }
  std::map<int, PID> pidOf;
  for (int w = 0; w < kWriters; ++w) {
    pidOf[w] = static_cast<PID>(writers[static_cast<std::size_t>(w)].pid());
    // Waiting for every writer before the first read makes the count of 3 * 40 = 120 final. It
    // also means that all elements are queued together, so the reads can be checked for one
    // overall priority order.
    ASSERT_EQ(writers[static_cast<std::size_t>(w)].wait(kChildMs), 0);
  }
  ASSERT_EQ(server.elementCount(), ULONG(kWriters * kEach));
  // Starts at 15, the highest priority a client accepts, so the first element passes the
  // comparison whatever its priority.
  int lastPriority = 15;
  std::map<int, int> lastSequence;
  for (int n = 0; n < kWriters * kEach; ++n) {
    NQueueItem item{};
    auto* message = static_cast<Message*>(server.read(0, 0, &item));
    // The first 0 asks for the element at the front, the second for a read that does not wait;
    // null would mean an empty queue or an error, with the reason in item.status.
    ASSERT_NE(message, nullptr) << "status " << item.status;
    char expected[24];
    std::snprintf(expected, sizeof expected, "w%d#%d", message->writer, message->sequence);
    EXPECT_STREQ(message->text, expected);
    EXPECT_EQ(item.pid, pidOf[message->writer]);
    EXPECT_EQ(item.request, ULONG(message->writer * 1000 + message->sequence));
    EXPECT_EQ(item.priority, message->sequence % 4);
    // The size is that of the heap block, so it is checked as a lower bound and not for equality.
    EXPECT_GE(item.size, sizeof(Message));
    EXPECT_LE(item.priority, lastPriority);
    // Sequences grow only within one priority. A writer's priority 3 elements run 3, 7, up to 39,
    // and its priority 2 elements then start again at 2, so the remembered values must be dropped
    // at each step down.
    if (item.priority < lastPriority) lastSequence.clear();
    lastPriority = item.priority;
    auto seen = lastSequence.find(message->writer);
    if (seen != lastSequence.end()) {
      EXPECT_GT(message->sequence, seen->second);
    }
    lastSequence[message->writer] = message->sequence;
    // The reader owns the element after the read and has to free it; a block still out would
    // change the result of close below.
    EXPECT_EQ(server.freeElement(message, &item), nst::OK);
  }
  EXPECT_EQ(server.close(), nst::OK) << "every element went back to the shared heap";
}

TEST(QueueBetweenProcesses, WaitForElementIsWokenByAnotherProcessesWrite) {
  const std::string name = "karvo\\lib-wake";
  NamedEvent go("\\SEM32\\karvo\\lib-wake-go");
  NServerQueue server;
  ASSERT_EQ(server.create(name.c_str(), kHeapKB, 1), nst::OK);
  auto writer = ChildProcess::spawn("writeOnEvent", {name, go.name()});
  // The writer cannot write before go is posted, so this short wait has to run out; it shows that
  // the later success comes from the write.
  EXPECT_EQ(server.waitForElement(20), nst::NO_ELEMENT);
  ASSERT_EQ(DosPostEventSem(go.hev()), NO_ERROR);
  EXPECT_EQ(server.waitForElement(kChildMs), nst::OK);
  char text[8] = {};
  NQueueItem item{};
  // This form of read copies into the buffer, frees the element itself and returns the number of
  // bytes copied, so nothing is left to free before close.
  EXPECT_EQ(server.read(0, text, sizeof text, 0, &item), 5u);
  EXPECT_STREQ(text, "late");
  EXPECT_EQ(item.pid, static_cast<PID>(writer.pid()));
  EXPECT_EQ(writer.wait(kChildMs), 0);
  EXPECT_EQ(server.close(), nst::OK);
}

TEST(QueueBetweenProcesses, AWriterKilledWhileWritingLeavesTheQueueUsable) {
  const std::string name = "karvo\\lib-killed";
  NamedEvent first("\\SEM32\\karvo\\lib-killed-first");
  NServerQueue server;
  ASSERT_EQ(server.create(name.c_str(), kHeapKB, 1), nst::OK);
  auto writer = ChildProcess::spawn("busyWriter", {name, first.name()});
  ASSERT_EQ(DosWaitEventSem(first.hev(), kChildMs), NO_ERROR);
  // The writer is in its loop by now, so the kill can land anywhere, even in the middle of a
  // write.
  writer.kill(SIGKILL);
  // A child ended by a signal is reported as 128 plus the signal number, which gives 137 here.
  EXPECT_EQ(writer.wait(kChildMs), 128 + SIGKILL);

  // Everything the dead writer queued is whole and can be read and freed:
  // its "more" elements (priority 1) before its "first" one.
  NQueueItem item{};
  int firsts = 0;
  ULONG reads = 0;
  // The limit on reads keeps the loop finite should the queue never run empty. In the expected
  // case it ends on a null read, and that read leaves NO_ELEMENT in item for the check below.
  for (void* data; reads < 100000 && (data = server.read(0, 0, &item)) != nullptr; ++reads) {
    const std::string text = static_cast<char*>(data);
    // The count is taken after the element has left the queue, so 0 means that "first" was the
    // last one.
    EXPECT_TRUE(text == "more" || (text == "first" && server.elementCount() == 0)) << text;
    firsts += text == "first" ? 1 : 0;
    server.freeElement(data, nullptr);
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_EQ(item.status, nst::NO_ELEMENT);

  // The child runs as writer 7 and sends 3 elements, which accounts for the count below.
  auto next = ChildProcess::spawn("clientWriter", {name, "7", "3"});
  EXPECT_EQ(next.wait(kChildMs), 0) << "a new writer opens and writes";
  EXPECT_EQ(server.elementCount(), 3u);
  EXPECT_EQ(server.purge(1), nst::OK);
  // Both results are accepted: a kill between allocating an element and queueing it leaves a block
  // that nobody can free, while a kill elsewhere leaves none.
  const STATUS closed = server.close();
  EXPECT_TRUE(closed == nst::OK || closed == nst::QUEUE_BLOCKS_OUT)
      << "the dead writer may have held an element it never sent: " << closed;
}

TEST(QueueBetweenProcesses, AServerThatExitsLetsClientsSeeTheQueueVanish) {
  const std::string name = "karvo\\lib-vanish";
  NamedEvent ready("\\SEM32\\karvo\\lib-vanish-ready");
  NamedEvent go("\\SEM32\\karvo\\lib-vanish-go");
  auto serverProcess = ChildProcess::spawn("serverThatExits", {name, ready.name(), go.name()});
  // Opening the client before ready is posted could come too early, as the child may not have
  // created the queue yet.
  ASSERT_EQ(DosWaitEventSem(ready.hev(), kChildMs), NO_ERROR);
  NClientQueue client;
  ASSERT_EQ(client.open(name.c_str(), kHeapKB), nst::OK);
  EXPECT_EQ(client.ownerPid(), static_cast<PID>(serverProcess.pid()));
  ASSERT_EQ(DosPostEventSem(go.hev()), NO_ERROR);
  // Waiting for the child's exit makes sure that the queue is gone before the client is used
  // again.
  EXPECT_EQ(serverProcess.wait(kChildMs), 0);

  ASSERT_NE(client.allocElement(16), nullptr) << "the heap lives on while the client uses it";

  EXPECT_EQ(client.send(1, 0), ERROR_INVALID_HANDLE) << "the system's code, unchanged";
  EXPECT_NE(client.pendingElement(), nullptr) << "a failed send keeps the element";
  // The element kept by the failed send has to go first, because write refuses with
  // ELEMENT_PENDING while one is pending.
  EXPECT_EQ(client.dropElement(), nst::OK);
  EXPECT_EQ(client.write(1, "gone", 5, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(client.pendingElement(), nullptr) << "a failed write keeps nothing";
  // The client can still be closed although its queue no longer exists; this releases the last use
  // of the shared heap, which the open below depends on.
  EXPECT_EQ(client.close(), nst::OK);
  NClientQueue later;
  EXPECT_EQ(later.open(name.c_str(), kHeapKB), nst::OPEN_ONLY)
      << "the heap went with the last user";
}

// A server that crashed starts again at once, although a client of the old
// queue still holds it (and with it the shared heap, which the new server
// then uses as it is).
TEST(QueueBetweenProcesses, AKilledServerIsCreatedAgainWhileAnOldClientHoldsTheQueue) {
  const std::string name = "karvo\\lib-restart";
  NamedEvent ready("\\SEM32\\karvo\\lib-restart-ready");
  auto crashed = ChildProcess::spawn("serverToBeKilled", {name, ready.name()});
  ASSERT_EQ(DosWaitEventSem(ready.hev(), kChildMs), NO_ERROR);
  NClientQueue old;
  // Opened before the kill, so this client holds the old queue's handle and the shared heap across
  // the crash.
  ASSERT_EQ(old.open(name.c_str(), kHeapKB), nst::OK);
  crashed.kill(SIGKILL);
  ASSERT_EQ(crashed.wait(kChildMs), 128 + SIGKILL);

  EXPECT_EQ(old.write(1, "lost", 5, 0), ERROR_INVALID_HANDLE);
  NServerQueue server;
  // Same name and size as the crashed server's queue; neither the leftover heap nor the old client
  // may make this create fail.
  ASSERT_EQ(server.create(name.c_str(), kHeapKB, 1), nst::OK);
  auto writer = ChildProcess::spawn("clientWriter", {name, "4", "2"});
  EXPECT_EQ(writer.wait(kChildMs), 0) << "a new client opens the new queue and writes";
  for (int i = 0; i < 2; ++i) {
    NQueueItem item{};
    auto* message = static_cast<Message*>(server.read(0, 0, &item));
    ASSERT_NE(message, nullptr) << "status " << item.status;
    EXPECT_EQ(message->writer, 4);
    // Both elements must be freed, or the server's close at the end would report blocks still out.
    EXPECT_EQ(server.freeElement(message, &item), nst::OK);
  }
  // Tried again now that a queue of the same name exists: the old handle is not redirected to the
  // new queue.
  EXPECT_EQ(old.write(1, "lost", 5, 0), ERROR_INVALID_HANDLE) << "the old handle stays refused";
  EXPECT_EQ(old.close(), nst::OK);
  // An OK here also shows that the refused writes of the old client left no block behind in the
  // shared heap.
  EXPECT_EQ(server.close(), nst::OK);
}

}  // namespace
