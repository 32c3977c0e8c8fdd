// Processes killed at random points while they use a shared heap, shared
// semaphores, the namespace's registry and a queue: after every kill, another
// process finds all of it usable and consistent, within bounded waits.
//
// The child loops over every kind of shared work (a counter pair kept equal
// under a shared mutex, elements written to the parent's queue from the
// shared heap, an event posted and reset, named objects created and closed)
// until it is killed. The random points come from a fixed seed, printed, so
// a failing run can be repeated.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "child.h"
#include "gtest/gtest.h"
#include "nlos2bas/heap.h"
#include "nlos2bas/semaphore.h"
#include "platform/dosqueues.h"

using testing_support::ChildProcess;

namespace {

constexpr const char* kHeap = "KILLHEAP";
constexpr const char* kMutex = "KILLMUTEX";
constexpr const char* kEvent = "KILLEVENT";
constexpr const char* kReady = "KILLREADY";
constexpr const char* kQueue = "\\QUEUES\\KILLQUEUE";
constexpr ULONG kHeapKb = 256;
constexpr int kKills = 30;
constexpr int kChildMs = 20000;

// Two counters that the mutex keeps equal; a holder killed between the two
// increments leaves them apart, and the next owner must be told so.
struct Ledger {
  ULONG first;
  ULONG second;
};

STATUS ownerDied() { return makeStatus(nst::SYSTEM_CALL_FAILED, ERROR_SEM_OWNER_DIED); }

std::string own(const char* what, pid_t pid) { return std::string(what) + std::to_string(pid); }

// An element carries its number in its first 4 bytes and the number's low
// byte in every other byte.
void fill(unsigned char* data, ULONG length, ULONG number) {
  std::memcpy(data, &number, sizeof number);
  std::memset(data + sizeof number, static_cast<int>(number & 0xFF), length - sizeof number);
}

bool intact(const unsigned char* data, ULONG length, ULONG number) {
  ULONG stored = 0;
  if (length < sizeof stored) return false;
  std::memcpy(&stored, data, sizeof stored);
  if (stored != number) return false;
  for (ULONG i = sizeof stored; i < length; ++i) {
    if (data[i] != (number & 0xFF)) return false;
  }
  return true;
}

// One round of everything; false when something failed that must not.
bool churnOnce(ULONG round, NSharedHeap& heap, NMutexSem& mutex, NEventSem& event, HQUEUE hq,
               Ledger* ledger) {
  const STATUS owned = mutex.request(5000);
  if (owned != 0 && owned != ownerDied()) return false;
  if (owned == ownerDied()) ledger->second = ledger->first;
  ++ledger->first;
  ++ledger->second;
  if (mutex.release() != 0) return false;

  if (auto* data = static_cast<unsigned char*>(heap.alloc(8 + round % 64))) {
    fill(data, heap.blockSize(data), round);
    if (DosWriteQueue(hq, round, heap.blockSize(data), data, round % 16) != NO_ERROR) {
      heap.free(data);
    }
  }

  event.post();  // may already be posted: fine
  event.reset(nullptr);

  NEventSem named;
  if (named.create(own("KILLSEM", getpid()).c_str(), 0, 1) != 0 || named.close() != 0) return false;
  if (round % 8 == 0) {
    NSharedHeap scratch(own("KILLSCRATCH", getpid()).c_str(), 0);
    if (scratch.create(16, 0) != 0 || scratch.alloc(100) == nullptr || scratch.destroy() != 0) {
      return false;
    }
  }
  return true;
}

KARVO_CHILD(churnUntilKilled) {
  auto* ledger = reinterpret_cast<Ledger*>(std::strtoull(args.at(0).c_str(), nullptr, 10));
  NSharedHeap heap(kHeap, 1);
  NMutexSem mutex;
  NEventSem event, ready;
  HQUEUE hq = 0;
  if (heap.create(kHeapKb, 1) != 0 || mutex.open(kMutex, 0) != 0 || event.open(kEvent, 0) != 0 ||
      ready.open(kReady, 0) != 0 || DosOpenQueue(nullptr, &hq, kQueue) != NO_ERROR) {
    return 2;
  }
  // Bounded: the parent kills it long before the end.
  for (ULONG round = 0; round < 1000000; ++round) {
    if (!churnOnce(round, heap, mutex, event, hq, ledger)) return 3;
    if (round == 0 && ready.post() != 0) return 4;
  }
  return 5;
}

// What a process that arrives after the kill must find; 0 when all is well.
KARVO_CHILD(useAfterKill) {
  auto* ledger = reinterpret_cast<Ledger*>(std::strtoull(args.at(0).c_str(), nullptr, 10));
  const pid_t killed = static_cast<pid_t>(std::stol(args.at(1)));
  NSharedHeap heap(kHeap, 1);  // the ledger lives in it
  if (heap.create(kHeapKb, 1) != 0) return 20;
  void* block = heap.alloc(100);
  if (block == nullptr || heap.free(block) != 0) return 21;

  NMutexSem mutex;
  if (mutex.open(kMutex, 0) != 0) return 10;
  const STATUS owned = mutex.request(5000);
  if (owned == 0 && ledger->first != ledger->second) return 11;  // a death went unnoticed
  if (owned != 0 && owned != ownerDied()) return 12;
  ledger->second = ledger->first;
  if (mutex.release() != 0) return 13;

  NEventSem event;  // the victim may have died between its post and its reset
  if (event.open(kEvent, 0) != 0) return 30;
  event.reset(nullptr);
  if (event.post() != 0 || event.reset(nullptr) != 0) return 31;

  // What only the killed process had open is gone with it.
  NEventSem named;
  if (named.open(own("KILLSEM", killed).c_str(), 0) == 0) return 40;
  if (named.create(own("KILLSEM", killed).c_str(), 0, 1) != 0 || named.close() != 0) return 41;
  NSharedHeap scratch(own("KILLSCRATCH", killed).c_str(), 1);
  if (scratch.create(16, 0) != makeStatus(nst::OPEN_ONLY)) return 42;

  HQUEUE hq = 0;
  if (DosOpenQueue(nullptr, &hq, kQueue) != NO_ERROR) return 50;
  auto* data = static_cast<unsigned char*>(heap.alloc(20));
  if (data == nullptr) return 51;
  fill(data, heap.blockSize(data), 0xFFFFFFFFu);
  if (DosWriteQueue(hq, 0xFFFFFFFFu, heap.blockSize(data), data, 15) != NO_ERROR) return 52;
  if (DosCloseQueue(hq) != NO_ERROR) return 53;
  return 0;
}

class KilledUsers : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(heap_.create(kHeapKb, 1), 0u);
    ledger_ = static_cast<Ledger*>(heap_.allocZeroed(1, sizeof(Ledger)));
    ASSERT_NE(ledger_, nullptr);
    ASSERT_EQ(mutex_.create(kMutex, 0, 1), 0u);
    ASSERT_EQ(event_.create(kEvent, 0, 1), 0u);
    ASSERT_EQ(ready_.create(kReady, 0, 1), 0u);
    ASSERT_EQ(DosCreateQueue(&hq_, QUE_PRIORITY, kQueue), NO_ERROR);
  }

  void TearDown() override {
    if (hq_ != 0) DosCloseQueue(hq_);
  }

  std::string ledgerArg() const {
    return std::to_string(reinterpret_cast<std::uintptr_t>(ledger_));
  }

  // Takes every queued element out, checks it and gives its block back.
  void drain() {
    for (int i = 0; i < 100000; ++i) {
      REQUESTDATA request{};
      ULONG length = 0;
      PVOID data = nullptr;
      const APIRET rc = DosReadQueue(hq_, &request, &length, &data, 0, DCWW_NOWAIT, nullptr, 0);
      if (rc == ERROR_QUE_EMPTY) return;
      ASSERT_EQ(rc, NO_ERROR);
      EXPECT_TRUE(intact(static_cast<unsigned char*>(data), length, request.ulData))
          << "element " << request.ulData << " of " << length << " bytes is damaged";
      EXPECT_EQ(heap_.free(data), 0u);
    }
    FAIL() << "the queue did not run empty";
  }

  NSharedHeap heap_{kHeap, 0};
  Ledger* ledger_ = nullptr;
  NMutexSem mutex_;
  NEventSem event_, ready_;
  HQUEUE hq_ = 0;
};

TEST_F(KilledUsers, LeaveHeapSemaphoresQueueAndNamespaceUsable) {
  const unsigned seed = 20261216;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(0, 15);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ready_.reset(nullptr);
    ChildProcess victim = ChildProcess::spawn("churnUntilKilled", {ledgerArg()});
    ASSERT_EQ(ready_.wait(kChildMs), 0u) << "the child did not start its work";
    // A random point inside the work, not a handshake: anything may be half done.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    victim.kill(SIGKILL);
    ASSERT_EQ(victim.wait(kChildMs), 128 + SIGKILL) << "the child failed before it was killed";

    ChildProcess user =
        ChildProcess::spawn("useAfterKill", {ledgerArg(), std::to_string(victim.pid())});
    ASSERT_EQ(user.wait(kChildMs), 0) << "see the return codes of useAfterKill";
    drain();
  }
  // The parent, too, still owns and uses everything.
  const STATUS owned = mutex_.request(5000);
  ASSERT_TRUE(owned == 0 || owned == ownerDied()) << owned;
  EXPECT_EQ(ledger_->first, ledger_->second);
  EXPECT_EQ(mutex_.release(), 0u);
  void* block = heap_.alloc(1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(heap_.free(block), 0u);
}

}  // namespace
