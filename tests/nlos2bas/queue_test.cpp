// NServerQueue and NClientQueue within one process.
#include "nlos2bas/queue.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/faults.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

constexpr ULONG kHeapKB = 64;

// Builds a name from the given word and a counter common to all callers: if "server" gets
// "karvo\server0", a following call for "shared" gets "karvo\shared1". Tests in this process
// therefore do not meet each other's queues.
std::string uniqueName(const char* what) {
  static std::atomic<int> next{0};
  return std::string("karvo\\") + what + std::to_string(next++);
}

// ---- statuses of a server that holds no queue ----

struct ServerCall {
  const char* label;
  // A plain function pointer; the lambdas in the table convert to it because they capture nothing.
  STATUS (*call)(NServerQueue& server);
  STATUS expected;
};

class IdleServer : public ::testing::TestWithParam<ServerCall> {};

TEST_P(IdleServer, Refuses) {
  NServerQueue server;
  EXPECT_EQ(GetParam().call(server), GetParam().expected);
  // Whatever the row did, no queue may have come into being, and the count of a server without one
  // reads as 0.
  EXPECT_EQ(server.elementCount(), 0u);
}

const ServerCall kIdleCalls[] = {
    {"Close", [](NServerQueue& s) { return s.close(); }, nst::NOT_OPEN},
    {"Purge", [](NServerQueue& s) { return s.purge(1); }, nst::NOT_OPEN},
    {"WaitForElement", [](NServerQueue& s) { return s.waitForElement(0); }, nst::NOT_OPEN},
    {"FreeElement", [](NServerQueue& s) { return s.freeElement(nullptr, nullptr); }, nst::NOT_OPEN},
    {"ShareWith",
     [](NServerQueue& s) {
       // This client is itself not open, yet the status reported is about the server's missing
       // queue.
       NClientQueue client;
       return s.shareWith(&client);
     },
     nst::NOT_OPEN},
    {"ReadStatusInItem",
     [](NServerQueue& s) {
       NQueueItem item{};
       // This form of read returns a pointer, so the status has to be taken from the item. 999
       // matches no expected value and makes the row fail if a pointer comes back.
       return s.read(0, 0, &item) == nullptr ? item.status : STATUS{999};
     },
     nst::NOT_OPEN},
    {"PeekStatusInItem",
     [](NServerQueue& s) {
       NQueueItem item{};
       return s.peek(0, 0, &item) == nullptr ? item.status : STATUS{999};
     },
     nst::NOT_OPEN},
    {"ReadIntoNullBuffer",
     [](NServerQueue& s) {
       NQueueItem item{};
       // This form returns a byte count, with 0 for failure. The null buffer is reported ahead of
       // the missing queue, so the status is ZERO_ARGUMENT and not NOT_OPEN.
       return s.read(0, nullptr, 10, 0, &item) == 0 ? item.status : STATUS{999};
     },
     nst::ZERO_ARGUMENT},
    {"RemoveElementOfNothing", [](NServerQueue& s) { return s.removeElement(0, 1, nullptr); },
     nst::OK},
    {"CreateWithNullHeap", [](NServerQueue& s) { return s.create("karvo\\q", nullptr, 0); },
     nst::ZERO_ARGUMENT},
    {"CreateSharedOnPrivateHeap",
     [](NServerQueue& s) {
       // The heap is created without a name, so it is private, while the last argument of the
       // queue's create asks for a queue shared between processes.
       NSubHeap heap;
       heap.create(kHeapKB, 1);
       const STATUS status = s.create("karvo\\private", &heap, 1);
       // The heap dies when the lambda returns, so the refused create must not have kept a pointer
       // to it.
       return s.elementHeap() == nullptr ? status : STATUS{999};  // records nothing
     },
     nst::QUEUE_HEAP_NOT_SHARED},
};

INSTANTIATE_TEST_SUITE_P(Statuses, IdleServer, ::testing::ValuesIn(kIdleCalls),
                         [](const ::testing::TestParamInfo<ServerCall>& row) {
                           return std::string(row.param.label);
                         });

TEST(ServerCreate, AFailedSystemCreateGivesBackTheHeapItBuilt) {
  NServerQueue server;
  const std::string name = uniqueName("failing");
  // Makes the next queue creation in the system fail, once. The server's heap has been built by
  // then, which is the state this test needs.
  platform::failNext(platform::FaultSite::QueueCreate, 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(server.create(name.c_str(), kHeapKB, 1), systemStatus(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(server.handle(), 0u);
  NClientQueue client;
  // A client attaches to an existing shared heap and never builds one, so OPEN_ONLY shows that no
  // heap of this name remains.
  EXPECT_EQ(client.open(name.c_str(), kHeapKB), nst::OPEN_ONLY) << "no shared heap is left";
  // Works only if the failed create also forgot its heap: a server that still has one recorded
  // answers QUEUE_HEAP_FAILED.
  ASSERT_EQ(server.create(name.c_str(), kHeapKB, 1), nst::OK) << "the next create builds anew";
  EXPECT_EQ(server.close(), nst::OK);
}

TEST(ServerCreate, AnEmptyNameFailsInTheSystemAndKeepsACallersHeap) {
  NServerQueue server;
  NSubHeap heap;
  ASSERT_EQ(heap.create(kHeapKB, 1), nst::OK);
  const STATUS failed = server.create("", &heap, 0);
  // Only the code part of the status is compared, so the test does not depend on which system
  // error came with it.
  EXPECT_EQ(statusCode(failed), nst::SYSTEM_CALL_FAILED);
  EXPECT_EQ(server.elementHeap(), &heap);
  // The heap from the failed attempt is still recorded, so even a valid name with the same heap is
  // refused.
  EXPECT_EQ(server.create("karvo\\named", &heap, 0), nst::QUEUE_HEAP_FAILED);
}

// ---- a created server with a client of the same process ----

class ServerQueue : public ::testing::Test {
 protected:
  // The order matters: attach needs a server whose queue exists and gives NOT_OPEN otherwise. The
  // client then works on the server's own queue without opening it by name.
  void SetUp() override {
    name_ = uniqueName("server");
    ASSERT_EQ(server.create(name_.c_str(), kHeapKB, 0), nst::OK);
    ASSERT_EQ(client.attach(&server), nst::OK);
  }
  // The length includes the terminator, so "hello" is sent as 6 bytes and the reading side can use
  // the element directly as a C string.
  STATUS writeText(const char* text, BYTE priority = 0, ULONG request = 0) {
    return client.write(request, text, ULONG(std::strlen(text) + 1), priority);
  }
  std::string name_;
  NServerQueue server;
  // Declared after server and therefore destroyed before it, so the client never outlives the
  // server object it is attached to.
  NClientQueue client;
};

TEST_F(ServerQueue, CreateTwiceIsRefused) {
  EXPECT_EQ(server.create(name_.c_str(), kHeapKB, 0), nst::ALREADY_OPEN);
  EXPECT_TRUE(server.isServer());
  EXPECT_FALSE(client.isServer());
  // The client was given no name of its own; it takes over the server's when it attaches.
  EXPECT_STREQ(client.fullName(), server.fullName());
}

TEST_F(ServerQueue, ReadHandsOverTheElementWithItsDescription) {
  ASSERT_EQ(writeText("hello", 4, 77), nst::OK);
  EXPECT_EQ(server.elementCount(), 1u);
  NQueueItem item{};
  void* data = server.read(0, 0, &item);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(static_cast<char*>(data), "hello");
  EXPECT_EQ(item.data, data);
  EXPECT_EQ(item.size, server.elementSize(data));
  // At least the 5 letters and the terminator; the heap block may be larger than what was asked
  // for.
  EXPECT_GE(item.size, 6u);
  EXPECT_EQ(item.priority, 4);
  EXPECT_EQ(item.request, 77u);
  EXPECT_EQ(item.pid, static_cast<PID>(getpid()));
  EXPECT_EQ(item.status, nst::OK);
  EXPECT_EQ(server.freeElement(data, &item), nst::OK);
  EXPECT_EQ(item.data, nullptr) << "the item of a freed element is cleared";
  EXPECT_EQ(server.close(), nst::OK) << "every block is back";
}

TEST_F(ServerQueue, ANonWaitingReadOfAnEmptyQueueGives73) {
  NQueueItem item{};
  // A leftover value from an earlier use, planted to show that a read that finds nothing resets
  // the item too.
  item.request = 5;
  EXPECT_EQ(server.read(0, 0, &item), nullptr);
  EXPECT_EQ(item.status, nst::NO_ELEMENT);
  EXPECT_EQ(item.request, 0u) << "cleared";
  // With no element there is no writer to name, so pid holds the owner of the queue.
  EXPECT_EQ(item.pid, server.ownerPid());
}

TEST_F(ServerQueue, ReadIntoAShortBufferCopiesWhatFitsAndFreesTheElement) {
  // 24 characters and the terminator make the 25 bytes that are sent.
  const char element[25] = "0123456789abcdefghijklmn";
  ASSERT_EQ(client.write(1, element, sizeof element, 0), nst::OK);
  char buffer[10] = {};
  NQueueItem item{};
  // Ten bytes are copied and no terminator is added, which is why the result is compared with
  // memcmp and not as a string.
  EXPECT_EQ(server.read(0, buffer, sizeof buffer, 0, &item), 10u);
  EXPECT_EQ(std::memcmp(buffer, element, 10), 0);
  EXPECT_GE(item.size, 25u) << "the full size tells that data was cut off";
  EXPECT_EQ(server.elementCount(), 0u);
  EXPECT_EQ(server.close(), nst::OK) << "the element was freed";
}

TEST_F(ServerQueue, PeekChainsLookWithoutTaking) {
  ASSERT_EQ(writeText("first"), nst::OK);
  ASSERT_EQ(writeText("second"), nst::OK);
  NQueueItem item{};
  EXPECT_STREQ(static_cast<char*>(server.peek(0, 0, &item)), "first");
  // Saved because the next peek overwrites item; the code is needed again to return to the
  // position after the first element.
  const ULONG firstCode = item.element;
  // A non-zero code means "the element after this one", so passing each result's code to the next
  // call walks through the queue until null.
  EXPECT_STREQ(static_cast<char*>(server.peek(firstCode, 0, &item)), "second");
  EXPECT_EQ(server.peek(item.element, 0, &item), nullptr);
  EXPECT_EQ(item.status, nst::NO_ELEMENT);
  EXPECT_EQ(server.elementCount(), 2u);
  // A read of a peeked element's code takes that very element.
  server.peek(firstCode, 0, &item);
  void* second = server.read(item.element, 0, nullptr);
  EXPECT_STREQ(static_cast<char*>(second), "second");
  EXPECT_EQ(server.freeElement(second, nullptr), nst::OK);
  // Code 0 takes the element at the front, now "first", and the 1 frees its block, which the close
  // below relies on.
  EXPECT_EQ(server.removeElement(0, 1, &item), nst::OK);
  EXPECT_EQ(server.elementCount(), 0u);
  EXPECT_EQ(server.close(), nst::OK);
}

TEST_F(ServerQueue, WaitForElementEndsWithAWriteOrRunsOut) {
  EXPECT_EQ(server.waitForElement(30), nst::NO_ELEMENT);
  std::atomic<bool> waiting{false};
  STATUS waited = 999;
  // The flag tells that the thread has started, not that it is already blocked. The result is the
  // same either way, since a wait that begins after the write finds the element queued.
  std::thread waiter([&] {
    waiting = true;
    waited = server.waitForElement(SEM_INDEFINITE_WAIT);
  });
  while (!waiting) std::this_thread::yield();
  ASSERT_EQ(writeText("wake"), nst::OK);
  waiter.join();
  // Read after join, so waited needs no atomic although another thread writes it.
  EXPECT_EQ(waited, nst::OK);
  EXPECT_EQ(server.elementCount(), 1u) << "nothing is taken";
  // The element is still queued, so even a wait of 0 succeeds at once.
  EXPECT_EQ(server.waitForElement(0), nst::OK);
}

// The write that follows an arming read posts the event; the element is
// then read without waiting, so that post announces nothing any more.
TEST_F(ServerQueue, WaitForElementIgnoresAPostWhoseElementWasAlreadyRead) {
  EXPECT_EQ(server.read(0, 0, nullptr), nullptr) << "arms the event";
  ASSERT_EQ(writeText("taken"), nst::OK);
  void* data = server.read(0, 0, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(server.freeElement(data, nullptr), nst::OK);
  // The leftover post must end neither a timed wait nor one of zero length; each has to look at
  // the queue itself before it reports success.
  EXPECT_EQ(server.waitForElement(100), nst::NO_ELEMENT);
  EXPECT_EQ(server.waitForElement(0), nst::NO_ELEMENT);
}

// The reader's usual loop against a busy writer: every wake-up finds work.
TEST_F(ServerQueue, EveryWakeUpOfAReaderLoopFindsAnElement) {
  constexpr int kElements = 2000;
  // A write that fails is tried again until it succeeds, so exactly kElements elements arrive. The
  // reader's frees make the room that lets a retry get through.
  std::thread writer([&] {
    for (int i = 0; i < kElements; ++i) {
      while (writeText("busy") != nst::OK) std::this_thread::yield();  // heap full: wait
    }
  });
  int read = 0;
  int emptyWakeUps = 0;
  while (read < kElements) {
    const STATUS waited = server.waitForElement(5000);
    ASSERT_EQ(waited, nst::OK) << "after " << read << " elements";
    int found = 0;
    // Drains the queue completely, because one wake-up can stand for several writes. The read that
    // finds nothing ends the loop and arms the event for the next wait.
    while (void* data = server.read(0, 0, nullptr)) {
      EXPECT_EQ(server.freeElement(data, nullptr), nst::OK);
      ++found;
    }
    // Counts waits that returned OK although nothing was there to read, as a stale post would
    // cause.
    if (found == 0) ++emptyWakeUps;
    read += found;
  }
  writer.join();
  EXPECT_EQ(emptyWakeUps, 0) << "wake-ups that found the queue empty";
}

TEST_F(ServerQueue, AWaitingReadGetsAnElementWrittenByAnotherThread) {
  std::thread writer([&] { EXPECT_EQ(writeText("late", 2), nst::OK); });
  NQueueItem item{};
  // The 1 makes the read wait. It does not matter whether the write comes before or after it, as
  // an element already queued is returned at once.
  void* data = server.read(0, 1, &item);
  // Joined ahead of the ASSERT, which leaves the test on failure; destroying a thread that is
  // still joinable would end the whole program.
  writer.join();
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(static_cast<char*>(data), "late");
  EXPECT_EQ(server.freeElement(data, nullptr), nst::OK);
}

TEST_F(ServerQueue, CloseWithAnElementStillHeldGives24AndKeepsTheHeap) {
  ASSERT_EQ(writeText("held"), nst::OK);
  void* held = server.read(0, 0, nullptr);
  ASSERT_NE(held, nullptr);
  // Closing has two parts: the queue goes in any case, but the heap stays as long as one of its
  // blocks is in use.
  EXPECT_EQ(server.close(), nst::QUEUE_BLOCKS_OUT);
  EXPECT_EQ(server.handle(), 0u) << "the queue itself is closed";
  ASSERT_NE(server.elementHeap(), nullptr);
  EXPECT_STREQ(static_cast<char*>(held), "held") << "the heap is still there";
  // Freed through the heap directly, because a server without a queue refuses freeElement with
  // NOT_OPEN.
  EXPECT_EQ(server.elementHeap()->free(held), nst::OK);
  EXPECT_EQ(server.create(name_.c_str(), kHeapKB, 0), nst::QUEUE_HEAP_FAILED)
      << "the kept heap is not replaced";
}

struct PurgeCase {
  const char* label;
  // Decides whether the purged blocks return to the heap, and through that what close reports
  // afterwards.
  BOOL32 freeElements;
  STATUS closeStatus;
};

// Adds a parameter to the ServerQueue fixture, so each row runs with a freshly created server and
// an attached client.
class ServerPurge : public ServerQueue, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(ServerPurge, ThenClose) {
  for (const char* text : {"a", "b", "c"}) ASSERT_EQ(writeText(text), nst::OK);
  EXPECT_EQ(server.purge(GetParam().freeElements), nst::OK);
  // The queue is empty in both rows; the difference shows up in close alone.
  EXPECT_EQ(server.elementCount(), 0u);
  EXPECT_EQ(server.close(), GetParam().closeStatus);
}

INSTANTIATE_TEST_SUITE_P(Queue, ServerPurge,
                         ::testing::Values(PurgeCase{"Freeing", 1, nst::OK},
                                           PurgeCase{"NotFreeing", 0, nst::QUEUE_BLOCKS_OUT}),
                         [](const ::testing::TestParamInfo<PurgeCase>& row) {
                           return std::string(row.param.label);
                         });

TEST_F(ServerQueue, RemoveElementWithoutFreeingLeavesTheBlockOut) {
  EXPECT_EQ(server.removeElement(0, 0, nullptr), nst::OK) << "empty queue";
  ASSERT_EQ(writeText("kept"), nst::OK);
  // Nothing is freed and, with a null item, the address is not handed out either. The block
  // therefore stays in use and close has to report it.
  EXPECT_EQ(server.removeElement(0, 0, nullptr), nst::OK);
  EXPECT_EQ(server.elementCount(), 0u);
  EXPECT_EQ(server.close(), nst::QUEUE_BLOCKS_OUT);
}

TEST_F(ServerQueue, WritePrioritiesOrderTheReads) {
  ASSERT_EQ(client.setWritePriority(9), nst::OK);
  // 15 is the highest priority; a refused value leaves the earlier setting of 9 in place.
  EXPECT_EQ(client.setWritePriority(16), nst::ZERO_ARGUMENT);
  EXPECT_EQ(client.currentWritePriority(), 9);
  ASSERT_EQ(writeText("low", 1), nst::OK);
  // Priority 255 stands for the client's own write priority, here 9, so this element falls between
  // 12 and 1.
  ASSERT_EQ(writeText("default", 255), nst::OK);
  ASSERT_EQ(writeText("high", 12), nst::OK);
  for (const char* expected : {"high", "default", "low"}) {
    NQueueItem item{};
    void* data = server.read(0, 0, &item);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(static_cast<char*>(data), expected);
    server.freeElement(data, nullptr);
  }
}

TEST(ClientDefaults, DefaultWritePriorityReachesNewClients) {
  // This setter returns 1 or 0 for accepted or refused, not a status, and a refusal keeps the old
  // default.
  EXPECT_EQ(NClientQueue::setDefaultWritePriority(16), 0u);
  EXPECT_EQ(NClientQueue::defaultWritePriority(), 0);
  ASSERT_EQ(NClientQueue::setDefaultWritePriority(6), 1u);
  // Constructed after the change, because a client picks up the default when it is created.
  NClientQueue client;
  EXPECT_EQ(client.currentWritePriority(), 6);
  // The default is shared by all clients in the process, so it has to be put back; later tests
  // count on 0.
  NClientQueue::setDefaultWritePriority(0);
}

// ---- client element building and sending ----

TEST_F(ServerQueue, PendingElementRules) {
  EXPECT_EQ(client.send(0, 0), nst::NO_ELEMENT);
  EXPECT_EQ(client.dropElement(), nst::NO_ELEMENT);
  char* element = static_cast<char*>(client.allocElement(8));
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(client.allocElement(8), nullptr) << "one pending element at a time";
  EXPECT_EQ(writeText("x"), nst::ELEMENT_PENDING);
  // The null data is reported even though an element is pending, so the arguments are checked
  // before the pending state.
  EXPECT_EQ(client.write(0, nullptr, 4, 0), nst::ZERO_ARGUMENT);
  std::strcpy(element, "grown");
  // The contents are carried over but the block may move, so the old pointer must not be used
  // after this.
  char* grown = static_cast<char*>(client.resizeElement(400));
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(grown, "grown");
  EXPECT_EQ(client.resizeElement(0), nullptr);
  EXPECT_EQ(client.pendingElement(), nullptr) << "size 0 frees it";
  EXPECT_EQ(client.send(0, 0), nst::NO_ELEMENT);

  // The form with two numbers allocates 4 * 8 = 32 bytes and clears them; the check below looks at
  // the first and the last byte.
  auto* zeroed = static_cast<unsigned char*>(client.allocElement(4, 8));
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(zeroed[0] | zeroed[31], 0);
  EXPECT_EQ(client.send(3, 255), nst::OK);
  EXPECT_EQ(client.pendingElement(), nullptr);
  // The size is exactly the 32 bytes asked for. The peek leaves the element queued, so purge still
  // has to free it.
  EXPECT_EQ(server.elementSize(server.peek(0, 0, nullptr)), 32u);
  EXPECT_EQ(server.purge(1), nst::OK);
  EXPECT_EQ(server.close(), nst::OK);
}

TEST(ClientAttach, Misuse) {
  NServerQueue server;
  NClientQueue client;
  NClientQueue other;
  EXPECT_EQ(client.attach(nullptr), nst::ZERO_ARGUMENT);
  EXPECT_EQ(client.attach(&other), nst::ZERO_ARGUMENT) << "a client is no server";
  EXPECT_EQ(client.attach(&server), nst::NOT_OPEN);
  // The temporary name lasts only to the end of this statement, so the server must not depend on
  // it afterwards.
  ASSERT_EQ(server.create(uniqueName("attach").c_str(), kHeapKB, 0), nst::OK);
  ASSERT_EQ(client.attach(&server), nst::OK);
  EXPECT_EQ(client.attach(&server), nst::ALREADY_OPEN);
  EXPECT_EQ(client.close(), nst::OK);
  // Still answered after the client's close, as an attached client borrows the server's queue and
  // does not own it.
  EXPECT_EQ(server.elementCount(), 0u);
  EXPECT_EQ(server.close(), nst::OK) << "the attached client closed nothing of the server's";
}

TEST(ClientOpen, WithoutTheServersHeap) {
  NClientQueue client;
  EXPECT_EQ(client.open(uniqueName("nobody").c_str(), kHeapKB), nst::OPEN_ONLY);
  EXPECT_EQ(client.handle(), 0u);
  // The unsigned 0 selects the overload that takes a size and counts as no heap given, so the call
  // fails before any heap is looked up.
  EXPECT_EQ(client.open(uniqueName("nobody").c_str(), 0u), nst::QUEUE_NO_HEAP);
  NSubHeap privateHeap;
  ASSERT_EQ(privateHeap.create(kHeapKB, 1), nst::OK);
  EXPECT_EQ(client.open("karvo\\x", &privateHeap), nst::QUEUE_HEAP_NOT_SHARED);
  // The cast selects the overload that takes a heap; a null heap gives the same status as the
  // missing size above.
  EXPECT_EQ(client.open("karvo\\x", static_cast<NHeap*>(nullptr)), nst::QUEUE_NO_HEAP);
}

// A literal 0 is a size, not a null heap, and means the default size; an
// unsigned 0 still is the missing size it always was.
TEST(QueueSizes, ALiteralZeroBuildsAndAttachesTheDefaultHeap) {
  const std::string name = uniqueName("defaultsize");
  NServerQueue server;
  ASSERT_EQ(server.create(name.c_str(), 0, 1), nst::OK);
  ASSERT_NE(server.elementHeap(), nullptr);
  EXPECT_EQ(server.elementHeap()->heapBytes(), NHeap::defaultHeapSize());
  NClientQueue client;
  ASSERT_EQ(client.open(name.c_str(), 0), nst::OK);
  EXPECT_EQ(client.write(7, "zero", 5, 0), nst::OK);
  // Exactly "zero" and its terminator, so the 5 bytes read are complete and the string comparison
  // is valid.
  char text[5] = {};
  EXPECT_EQ(server.read(0, text, sizeof text, 0, nullptr), 5u);
  EXPECT_STREQ(text, "zero");
  EXPECT_EQ(client.close(), nst::OK);
  EXPECT_EQ(server.close(), nst::OK);
  // Both objects are closed by now, so the refusal comes from the negative size and not from a
  // queue that is still open.
  EXPECT_EQ(server.create(name.c_str(), -1, 0), nst::ZERO_ARGUMENT);
  EXPECT_EQ(client.open(name.c_str(), -1), nst::ZERO_ARGUMENT);
}

// ---- copies of a client share one open queue ----

class SharedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = uniqueName("shared");
    // The 1 creates the queue for use between processes, which lets first open it by name as a
    // separate client would, instead of attaching to the server object.
    ASSERT_EQ(server.create(name_.c_str(), kHeapKB, 1), nst::OK);
    ASSERT_EQ(first.open(name_.c_str(), kHeapKB), nst::OK);
  }
  // Frees whatever a test left in the queue, so an OK from close means that no block was lost
  // anywhere else.
  void TearDown() override {
    server.purge(1);
    EXPECT_EQ(server.close(), nst::OK);
  }
  std::string name_;
  NServerQueue server;
  NClientQueue first;
};

TEST_F(SharedServer, ACopyWritesAndClosingItLeavesTheOriginalOpen) {
  EXPECT_EQ(first.ownerPid(), static_cast<PID>(getpid()));
  {
    NClientQueue copy(first);
    EXPECT_EQ(copy.handle(), first.handle());
    EXPECT_STREQ(copy.fullName(), first.fullName());
    // The copy writes through the same handle, yet its close below gives up just its own share of
    // it.
    EXPECT_EQ(copy.write(1, "copy", 5, 0), nst::OK);
    EXPECT_EQ(copy.close(), nst::OK);
    EXPECT_EQ(copy.handle(), 0u);
  }
  EXPECT_EQ(first.write(2, "first", 6, 0), nst::OK);
  EXPECT_EQ(server.elementCount(), 2u);
  // Kept in a variable because close sets the object's handle to 0.
  const HQUEUE hq = first.handle();
  EXPECT_EQ(first.close(), nst::OK);
  ULONG count = 0;
  EXPECT_EQ(DosQueryQueue(hq, &count), NO_ERROR) << "the server's own open remains";
  EXPECT_EQ(first.close(), nst::NOT_OPEN);
}

TEST_F(SharedServer, DestroyingACopyDropsOnlyItsOwnPendingElement) {
  // Measured before either client allocates, so the comparison at the end covers the blocks of
  // both.
  const ULONG roomBefore = first.elementHeap()->freeSpace();
  ASSERT_NE(first.allocElement(100), nullptr);
  {
    NClientQueue copy(first);
    EXPECT_EQ(copy.pendingElement(), nullptr) << "pending elements are never shared";
    ASSERT_NE(copy.allocElement(50), nullptr);
  }
  EXPECT_NE(first.pendingElement(), nullptr);
  EXPECT_EQ(first.send(0, 0), nst::OK);
  void* data = server.read(0, 0, nullptr);
  // 100 bytes identify the element as the one first allocated; the copy's had 50.
  EXPECT_EQ(server.elementSize(data), 100u);
  // Has to come before the last check, since this block would otherwise still be missing from the
  // free space.
  server.freeElement(data, nullptr);
  EXPECT_EQ(first.elementHeap()->freeSpace(), roomBefore) << "the copy's element was freed";
}

TEST_F(SharedServer, AssignmentSharesAndSelfAssignmentKeepsTheQueue) {
  ASSERT_NE(first.allocElement(10), nullptr);
  NClientQueue& alias = first;
  // Through the reference this assigns first to itself. Letting go of the old queue before taking
  // the new one would close the very queue that is to be kept.
  first = alias;
  EXPECT_NE(first.handle(), 0u);
  EXPECT_EQ(first.pendingElement(), nullptr) << "dropped by the assignment";

  NClientQueue second;
  second = first;
  EXPECT_EQ(second.handle(), first.handle());
  // second still holds a share of the open queue, so this close must not close it underneath.
  EXPECT_EQ(first.close(), nst::OK);
  EXPECT_EQ(second.write(0, "still", 6, 0), nst::OK) << "the queue stays open for the copy";
  NClientQueue closed;
  // closed was never opened, so the assignment leaves second with no queue and gives up the last
  // client share.
  second = closed;
  EXPECT_EQ(second.handle(), 0u) << "assigning a closed client closes";
  // The element "still" outlives both clients' shares, as it belongs to the queue; TearDown purges
  // it.
  EXPECT_EQ(server.elementCount(), 1u);
}

}  // namespace
