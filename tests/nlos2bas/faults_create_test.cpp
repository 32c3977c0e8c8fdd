// Every creation and allocation path of the heaps, semaphores, threads and queues,
// failed once through the fault seam: the exact status (or null) comes back,
// the object is left as stated, nothing stays behind in the system namespace
// (LeakSanitizer watches the process heap), and the same call then succeeds.
#include <dirent.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "named_rows.h"
#include "nlos2bas/heap.h"
#include "nlos2bas/queue.h"
#include "nlos2bas/semaphore.h"
#include "nlos2bas/thread.h"
#include "platform/dosqueues.h"
#include "platform/dossemaphores.h"
#include "platform/faults.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

using platform::FaultSite;

STATUS failed(APIRET rc) { return makeStatus(nst::SYSTEM_CALL_FAILED, rc); }

// Shared-memory objects of this test's namespace ("<namespace>.<kind>.<n>.<g>").
int namespaceObjects() {
  const std::string prefix = testing_support::testNamespace().substr(1) + ".";
  int count = 0;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    count += std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 ? 1 : 0;
  }
  closedir(dir);
  return count;
}

// One failing path: the fault is armed, then failOnce makes the call, checks
// what it returned and left, and makes the call again unarmed.
struct CreationFault {
  std::string name;
  FaultSite site;
  APIRET rc;
  std::function<void(APIRET rc)> failOnce;
};

void subHeap(APIRET rc) {
  NSubHeap heap;
  EXPECT_EQ(heap.create(0, 1), failed(rc));
  EXPECT_EQ(heap.baseAddress(), nullptr);
  EXPECT_EQ(heap.heapBytes(), 0u);
  EXPECT_EQ(heap.destroy(), makeStatus(nst::NOT_OPEN));
  EXPECT_EQ(heap.create(0, 1), 0u);
}

void sharedHeap(APIRET rc) {
  NSharedHeap heap("FAULTHEAP", 0);
  EXPECT_EQ(heap.create(0, 1), failed(rc));
  EXPECT_EQ(heap.baseAddress(), nullptr);
  EXPECT_EQ(heap.isCreator(), 0u);
  // Nothing of that name was left: an attach finds no heap.
  NSharedHeap attach("FAULTHEAP", 1);
  EXPECT_EQ(attach.create(0, 1), makeStatus(nst::OPEN_ONLY));
  EXPECT_EQ(heap.create(0, 1), 0u);
  EXPECT_EQ(heap.isCreator(), 1u);
}

// A failed block leaves the heap as it was, old blocks included.
void subAllocation(APIRET) {
  NSubHeap heap;
  platform::clearFaults();
  ASSERT_EQ(heap.create(0, 1), 0u);
  auto* kept = static_cast<char*>(heap.alloc(10));
  ASSERT_NE(kept, nullptr);
  std::memcpy(kept, "123456789", 10);
  const ULONG room = heap.freeSpace();
  platform::failNext(FaultSite::SubAlloc, 1, ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(heap.alloc(8), nullptr);
  platform::failNext(FaultSite::SubAlloc, 1, ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(heap.allocZeroed(2, 4), nullptr);
  platform::failNext(FaultSite::SubAlloc, 1, ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(heap.realloc(kept, 100), nullptr);
  EXPECT_STREQ(kept, "123456789");
  EXPECT_EQ(heap.blockSize(kept), 10u);
  EXPECT_EQ(heap.freeSpace(), room);
  EXPECT_EQ(heap.free(kept), 0u);
}

template <class Semaphore, class Create>
void semaphore(APIRET rc, Create create, const char* fullName) {
  Semaphore sem;
  EXPECT_EQ(create(sem, "FAULTSEM"), failed(rc));
  EXPECT_FALSE(sem.isOpen());
  EXPECT_EQ(sem.handle(), 0u);
  EXPECT_STREQ(sem.fullName(), fullName) << "a failed create keeps the name it set";
  EXPECT_EQ(sem.close(), makeStatus(nst::NOT_OPEN));
  // The name was not taken: nobody can open it, and the next create gets it.
  Semaphore other;
  EXPECT_EQ(other.open("FAULTSEM", 0), failed(ERROR_SEM_NOT_FOUND));
  EXPECT_EQ(create(sem, "FAULTSEM"), 0u);
  EXPECT_TRUE(sem.isOpen());
}

void eventSem(APIRET rc) {
  semaphore<NEventSem>(
      rc, [](NEventSem& sem, const char* name) { return sem.create(name, 0, 1); },
      "\\SEM32\\FAULTSEM");
}

void mutexSem(APIRET rc) {
  semaphore<NMutexSem>(
      rc, [](NMutexSem& sem, const char* name) { return sem.create(name, 0, 1); },
      "\\SEM32\\FAULTSEM");
}

void muxWaitSem(APIRET rc) {
  NEventSem member;
  platform::clearFaults();
  ASSERT_EQ(member.create(nullptr, 0, 1), 0u);
  platform::failNext(FaultSite::SemaphoreCreate, 1, rc);
  semaphore<NMuxWaitSem>(
      rc,
      [&member](NMuxWaitSem& sem, const char* name) {
        return sem.createList(name, 2, 1, {{&member, 7}});
      },
      "\\SEM32\\FAULTSEM");
}

void privateEventSem(APIRET rc) {
  NEventSem sem;
  EXPECT_EQ(sem.create(0, 0), failed(rc));
  EXPECT_FALSE(sem.isOpen());
  EXPECT_EQ(sem.post(), makeStatus(nst::NOT_OPEN));
  EXPECT_EQ(sem.create(0, 0), 0u);
  EXPECT_EQ(sem.post(), 0u);
}

class Idle : public NThread {
 public:
  Idle() : NThread(0, 0) {}
  ULONG runThread() override { return 0; }
};

// The body returns at once, so the thread may be over before the wait
// begins; then the wait finds nothing running.
void expectEnds(Idle& thread) {
  const STATUS status = thread.wait(SEM_INDEFINITE_WAIT);
  EXPECT_TRUE(status == 0u || status == makeStatus(nst::NOT_RUNNING)) << status;
  EXPECT_EQ(thread.isStarted(), 0u);
}

void threadStart(APIRET rc) {
  Idle thread;
  EXPECT_EQ(thread.start(), failed(rc));
  EXPECT_EQ(thread.isStarted(), 0u);
  EXPECT_EQ(thread.threadId(), 0u);
  EXPECT_EQ(thread.endSemaphore(), 0u) << "the end semaphore is closed again";
  EXPECT_EQ(thread.wait(0), makeStatus(nst::NOT_RUNNING));
  ASSERT_EQ(thread.start(), 0u);
  expectEnds(thread);
}

// The end semaphore cannot be had: start fails before any thread exists.
void threadEndSemaphore(APIRET rc) {
  Idle thread;
  EXPECT_EQ(thread.start(), failed(rc));
  EXPECT_EQ(thread.isStarted(), 0u);
  EXPECT_EQ(thread.endSemaphore(), 0u);
  ASSERT_EQ(thread.start(), 0u);
  expectEnds(thread);
}

// A server create that fails after its heap was built gives the heap's
// memory back and leaves the queue's name free.
void serverQueue(STATUS expected) {
  NServerQueue server;
  EXPECT_EQ(server.create("FAULTQ", 16, 1), expected);
  EXPECT_EQ(server.handle(), 0u);
  EXPECT_TRUE(server.elementHeap() == nullptr || server.elementHeap()->baseAddress() == nullptr);
  HQUEUE hq = 0;
  EXPECT_EQ(DosOpenQueue(nullptr, &hq, "\\QUEUES\\FAULTQ"), ERROR_QUE_NAME_NOT_EXIST);
  NSharedHeap heap("FAULTQ", 1);
  EXPECT_EQ(heap.create(16, 1), makeStatus(nst::OPEN_ONLY));
  ASSERT_EQ(server.create("FAULTQ", 16, 1), 0u);
  EXPECT_EQ(server.close(), 0u);
}

void serverQueueCreate(APIRET rc) { serverQueue(failed(rc)); }
void serverQueueHeap(APIRET) { serverQueue(makeStatus(nst::QUEUE_HEAP_FAILED)); }

void clientQueueHeapObject(APIRET) {
  NServerQueue server;
  NClientQueue client;
  platform::clearFaults();
  ASSERT_EQ(server.create("FAULTQ", 16, 1), 0u);
  platform::failNext(FaultSite::ObjectAlloc, 1);
  EXPECT_EQ(client.open("FAULTQ", 16), makeStatus(nst::QUEUE_HEAP_FAILED));
  EXPECT_EQ(client.handle(), 0u);
  EXPECT_EQ(client.elementHeap(), nullptr);
  ASSERT_EQ(client.open("FAULTQ", 16), 0u);
  EXPECT_EQ(client.close(), 0u);
  EXPECT_EQ(server.close(), 0u);
}

// An element that cannot be had leaves nothing pending and nothing queued.
void clientQueueElements(APIRET) {
  NServerQueue server;
  NClientQueue client;
  platform::clearFaults();
  ASSERT_EQ(server.create("FAULTQ", 16, 1), 0u);
  ASSERT_EQ(client.open("FAULTQ", 16), 0u);
  const ULONG room = server.elementHeap()->freeSpace();
  platform::failNext(FaultSite::SubAlloc, 1, ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(client.write(1, "data", 5, 0), makeStatus(nst::QUEUE_HEAP_FAILED));
  EXPECT_EQ(client.pendingElement(), nullptr);
  platform::failNext(FaultSite::SubAlloc, 1, ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(client.allocElement(2, 8), nullptr);
  EXPECT_EQ(client.send(1, 0), makeStatus(nst::NO_ELEMENT));
  EXPECT_EQ(server.elementCount(), 0u);
  EXPECT_EQ(server.elementHeap()->freeSpace(), room);
  EXPECT_EQ(client.write(2, "data", 5, 0), 0u);
  EXPECT_EQ(server.elementCount(), 1u);
  EXPECT_EQ(client.close(), 0u);
  EXPECT_EQ(server.close(), 0u);
}

std::vector<CreationFault> creationFaults() {
  return {
      {"SubHeapMemoryObject", FaultSite::MemoryAlloc, ERROR_NOT_ENOUGH_MEMORY, subHeap},
      {"SharedHeapMemoryObject", FaultSite::MemoryAlloc, ERROR_NOT_ENOUGH_MEMORY, sharedHeap},
      {"HeapBlocks", FaultSite::SubAlloc, ERROR_DOSSUB_NOMEM, subAllocation},
      {"NamedEventSemaphore", FaultSite::SemaphoreCreate, ERROR_NOT_ENOUGH_MEMORY, eventSem},
      {"NamedMutexSemaphore", FaultSite::SemaphoreCreate, ERROR_TOO_MANY_HANDLES, mutexSem},
      {"NamedMuxWaitSemaphore", FaultSite::SemaphoreCreate, ERROR_NOT_ENOUGH_MEMORY, muxWaitSem},
      {"PrivateEventSemaphore", FaultSite::SemaphoreCreate, ERROR_TOO_MANY_HANDLES,
       privateEventSem},
      {"ThreadCreation", FaultSite::ThreadCreate, ERROR_NOT_ENOUGH_MEMORY, threadStart},
      {"ThreadEndSemaphore", FaultSite::SemaphoreCreate, ERROR_NOT_ENOUGH_MEMORY,
       threadEndSemaphore},
      {"ServerQueueSystemQueue", FaultSite::QueueCreate, ERROR_NOT_ENOUGH_MEMORY,
       serverQueueCreate},
      {"ServerQueueEventSemaphore", FaultSite::SemaphoreCreate, ERROR_TOO_MANY_HANDLES,
       serverQueueCreate},
      {"ServerQueueHeapMemory", FaultSite::MemoryAlloc, ERROR_NOT_ENOUGH_MEMORY, serverQueueHeap},
      {"ServerQueueHeapObject", FaultSite::ObjectAlloc, ERROR_NOT_ENOUGH_MEMORY, serverQueueHeap},
      {"ClientQueueHeapObject", FaultSite::ObjectAlloc, ERROR_NOT_ENOUGH_MEMORY,
       clientQueueHeapObject},
      {"ClientQueueElements", FaultSite::SubAlloc, ERROR_DOSSUB_NOMEM, clientQueueElements},
  };
}

class CreationFaults : public testing::TestWithParam<CreationFault> {
 protected:
  void TearDown() override { platform::clearFaults(); }
};

TEST_P(CreationFaults, GiveTheirStatusAndLeaveNothingBehind) {
  const CreationFault& row = GetParam();
  const int before = namespaceObjects();
  {
    platform::failNext(row.site, 1, row.rc);
    row.failOnce(row.rc);
  }
  EXPECT_EQ(namespaceObjects(), before) << "shared objects left in the namespace";
}

INSTANTIATE_TEST_SUITE_P(Library, CreationFaults, testing::ValuesIn(creationFaults()),
                         [](const testing::TestParamInfo<CreationFault>& row) {
                           return row.param.name;
                         });

}  // namespace
