// Heaps: the size rule, block size fields, statuses, and shared heaps used
// by real processes (attach, serialized use, death under the heap's lock,
// reclaim).
#include "nlos2bas/heap.h"

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/dosmemory.h"
#include "platform/faults.h"

using testing_support::ChildProcess;

namespace {

using testing_support::PrintTo;  // rows print as their names

// Checks heaps from create to destroy, first private ones within one process, then named shared
// ones used by several processes. The size tests compare a request in KB with an exact byte count,
// and the block tests compare freeSpace() before and after, so a lost block shows as missing room.
// A process test either creates the heap and spawns a child that attaches to it, or lets the child
// create it and then looks for it by name. Each child's exit code tells which of its steps failed.
STATUS failed(APIRET rc) { return makeStatus(nst::SYSTEM_CALL_FAILED, rc); }

struct SizeCase {
  const char* name;
  ULONG kb;
  ULONG bytes;
};

class HeapSize : public testing::TestWithParam<SizeCase> {};

// The rule is checked twice, as the bare calculation and as the size a created heap reports.
TEST_P(HeapSize, FollowsTheSizeRule) {
  EXPECT_EQ(NHeap::heapSizeFor(GetParam().kb), GetParam().bytes);
  NSubHeap heap;
  ASSERT_EQ(heap.create(GetParam().kb, 0), 0u);
  EXPECT_EQ(heap.heapBytes(), GetParam().bytes);
}

// Requests below 16 KB get the default size, 65536. From 16 up, the KB count is rounded up to
// whole 4096-byte pages: 17 KB is 17408 bytes, which needs five pages, 20480.
INSTANTIATE_TEST_SUITE_P(Heap, HeapSize,
                         testing::Values(SizeCase{"Zero", 0, 65536}, SizeCase{"One", 1, 65536},
                                         SizeCase{"Fifteen", 15, 65536},
                                         SizeCase{"Sixteen", 16, 16384},
                                         SizeCase{"Seventeen", 17, 20480}),
                         [](const auto& row) { return std::string(row.param.name); });

// taken is both the expected return value and the switch for which default must hold afterwards.
struct DefaultCase {
  const char* name;
  ULONG bytes;
  BOOL32 taken;
};

class DefaultHeapSize : public testing::TestWithParam<DefaultCase> {
 protected:
  // The default is static and outlives the test. Left changed, it would alter what create(0, ...)
  // gives in later tests, such as the 65536 expected by the HeapSize rows.
  void TearDown() override { NHeap::setDefaultHeapSize(NHeap::kInitialDefaultHeapSize); }
};

TEST_P(DefaultHeapSize, TakesOnlyWholePagesFromTheMinimumUp) {
  EXPECT_EQ(NHeap::setDefaultHeapSize(GetParam().bytes), GetParam().taken);
  // A refused size must leave the earlier default in force, not a rounded or clamped value.
  const ULONG expected = GetParam().taken != 0 ? GetParam().bytes : NHeap::kInitialDefaultHeapSize;
  EXPECT_EQ(NHeap::defaultHeapSize(), expected);
  EXPECT_EQ(NHeap::heapSizeFor(0), expected);
}

// 20480 is five pages and 16384 is the minimum itself. 12288 is whole pages but too small, while
// 20481 and 16385 are large enough but not whole pages.
INSTANTIATE_TEST_SUITE_P(Heap, DefaultHeapSize,
                         testing::Values(DefaultCase{"Pages20480", 20480, 1},
                                         DefaultCase{"Minimum16384", 16384, 1},
                                         DefaultCase{"Below12288", 12288, 0},
                                         DefaultCase{"NotPages20481", 20481, 0},
                                         DefaultCase{"NotPages16385", 16385, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Heap, WithoutMemoryObjectNothingIsHanded) {
  NSubHeap heap;
  EXPECT_EQ(heap.alloc(12), nullptr);
  // The missing memory object is reported ahead of the null pointer; on a created heap the same
  // call gives NULL_BLOCK.
  EXPECT_EQ(heap.free(nullptr), makeStatus(nst::NOT_OPEN));
  EXPECT_EQ(heap.blockSize(&heap), 0u);
  EXPECT_EQ(heap.freeSpace(), 0u);
  EXPECT_EQ(heap.destroy(), makeStatus(nst::NOT_OPEN));
  EXPECT_EQ(heap.isShared(), 0u);
  // A private heap counts as its own creator even before create.
  EXPECT_EQ(heap.isCreator(), 1u);
}

TEST(Heap, CreateAndDestroyTwice) {
  NSubHeap heap;
  ASSERT_EQ(heap.create(0, 0), 0u);
  EXPECT_EQ(heap.create(0, 0), makeStatus(nst::ALREADY_OPEN));
  EXPECT_EQ(heap.destroy(), 0u);
  EXPECT_EQ(heap.destroy(), makeStatus(nst::NOT_OPEN));
  EXPECT_EQ(heap.baseAddress(), nullptr);
  EXPECT_EQ(heap.heapBytes(), 0u);
  ASSERT_EQ(heap.create(16, 1), 0u);  // can be created again
}

TEST(Heap, FailedMemoryObjectGivesTheSystemCode) {
  NSubHeap heap;
  // The count of 1 covers just the first create, so the second one below succeeds on the same
  // object.
  platform::failNext(platform::FaultSite::MemoryAlloc, 1);
  EXPECT_EQ(heap.create(0, 0), failed(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(heap.baseAddress(), nullptr);
  EXPECT_EQ(heap.create(0, 0), 0u);
}

TEST(Heap, BlocksCarryTheirSizeInFront) {
  NSubHeap heap;
  ASSERT_EQ(heap.create(0, 0), 0u);
  const ULONG before = heap.freeSpace();
  EXPECT_EQ(heap.alloc(0), nullptr);
  auto* block = static_cast<char*>(heap.alloc(12));
  ASSERT_NE(block, nullptr);
  ULONG field = 0;
  std::memcpy(&field, block - 4, 4);
  // The field holds the block's whole length, itself included: 12 + 4 = 16. blockSize() takes the
  // 4 off again, and freeSpace() drops by the full 16.
  EXPECT_EQ(field, 16u);
  EXPECT_EQ(heap.blockSize(block), 12u);
  EXPECT_EQ(heap.blockSize(nullptr), 0u);
  EXPECT_EQ(heap.freeSpace(), before - 16);
  EXPECT_EQ(heap.free(nullptr), makeStatus(nst::NULL_BLOCK));
  EXPECT_EQ(heap.free(block), 0u);
  EXPECT_EQ(heap.freeSpace(), before);
  EXPECT_EQ(heap.alloc(UINT32_MAX), nullptr);  // the size field's sum would wrap
  // freeSpace() already leaves out one size field, so a single block of exactly that many bytes
  // fits and one byte more does not.
  EXPECT_EQ(heap.alloc(before + 1), nullptr);
}

TEST(Heap, AllocZeroedClearsWhatWasThere) {
  NSubHeap heap;
  ASSERT_EQ(heap.create(16, 0), 0u);
  // Dirty the whole room, give it back, then ask for zeros.
  auto* dirty = static_cast<unsigned char*>(heap.alloc(heap.freeSpace()));
  // This block spans all the free room, so whatever allocZeroed returns later must lie on bytes
  // set to 0xEE.
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xEE, heap.blockSize(dirty));
  ASSERT_EQ(heap.free(dirty), 0u);
  auto* zeros = static_cast<unsigned char*>(heap.allocZeroed(3, 4));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(heap.blockSize(zeros), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(zeros[i], 0) << i;
  EXPECT_EQ(heap.allocZeroed(0x10000, 0x10001), nullptr);  // product beyond 32 bits
}

// A null result has two meanings here: with a size of 0 the block was freed, otherwise there was
// no room and the old block is still the caller's. After a successful call only the returned
// pointer may be used.
TEST(Heap, ReallocMovesKeepsOrFrees) {
  NSubHeap heap;
  ASSERT_EQ(heap.create(0, 0), 0u);
  const ULONG empty = heap.freeSpace();
  auto* first = static_cast<char*>(heap.realloc(nullptr, 8));  // as alloc
  ASSERT_NE(first, nullptr);
  std::memcpy(first, "abcdefgh", 8);
  auto* grown = static_cast<char*>(heap.realloc(first, 100));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "abcdefgh", 8), 0);
  EXPECT_EQ(heap.blockSize(grown), 100u);
  auto* shrunk = static_cast<char*>(heap.realloc(grown, 3));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "abc", 3), 0);
  // No room: null, and the old block stays as it was.
  EXPECT_EQ(heap.realloc(shrunk, empty), nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "abc", 3), 0);
  EXPECT_EQ(heap.realloc(shrunk, 0), nullptr);  // frees
  // Equality with the empty heap shows that neither growing nor shrinking left an old block
  // behind.
  EXPECT_EQ(heap.freeSpace(), empty);
}

TEST(SharedHeap, OpenOnlyWithoutHeapGives79) {
  // The second constructor argument, 1, means attach only: create must not make a heap when the
  // name is unknown.
  NSharedHeap heap("NOBODY", 1);
  EXPECT_EQ(heap.create(0, 0), makeStatus(nst::OPEN_ONLY));
  EXPECT_EQ(heap.baseAddress(), nullptr);
  EXPECT_EQ(heap.isShared(), 1u);
  EXPECT_EQ(heap.isCreator(), 0u);
}

TEST(SharedHeap, NameIsFixedWhileItHasMemory) {
  NSharedHeap heap("FIRST", 0);
  EXPECT_STREQ(heap.fullName(), "\\SHAREMEM\\FIRST");
  EXPECT_TRUE(heap.setName("SECOND"));
  ASSERT_EQ(heap.create(0, 0), 0u);
  EXPECT_EQ(heap.isCreator(), 1u);
  // The name can change before create and after destroy, but not in between; the refused call
  // leaves SECOND in place.
  EXPECT_FALSE(heap.setName("THIRD"));
  EXPECT_STREQ(heap.fullName(), "\\SHAREMEM\\SECOND");
  EXPECT_EQ(heap.create(0, 0), makeStatus(nst::ALREADY_OPEN));
  EXPECT_EQ(heap.destroy(), 0u);
  EXPECT_TRUE(heap.setName("THIRD"));
}

TEST(SharedHeap, UnnamedHeapIsRefusedBySystem) {
  NSharedHeap heap(nullptr, 0);
  EXPECT_EQ(heap.create(0, 0), failed(ERROR_INVALID_NAME));
  EXPECT_EQ(heap.baseAddress(), nullptr);
}

// ---- across processes ----

std::string addressText(const void* p) {
  // The address travels as decimal text in the child's arguments. It means something there only
  // because the shared heap sits at the same address in both processes.
  return std::to_string(reinterpret_cast<std::uintptr_t>(p));
}

KARVO_CHILD(heapAttachAndRead) {
  NSharedHeap heap("ATTACH", 0);
  // The heap was not opened as attach only, so isCreator() being 0 proves that the existing one
  // was found. This must come before the parent's pointer is read, as the memory is not mapped
  // until then.
  if (heap.create(0, 1) != 0 || heap.isCreator() != 0 || heap.isShared() != 1) return 2;
  const auto* text = reinterpret_cast<const char*>(std::stoull(args.at(0)));
  if (std::strcmp(text, "written by the creator") != 0) return 3;
  auto* answer = static_cast<char*>(heap.alloc(32));
  if (answer == nullptr) return 4;
  std::strcpy(answer, "written by the child");
  // destroy lets go of this process's attachment only; the answer block is left allocated for the
  // parent to measure.
  return heap.destroy() == 0 ? 0 : 5;
}

TEST(SharedHeapProcesses, SecondProcessAttachesAndReadsAtTheSameAddress) {
  NSharedHeap heap("ATTACH", 0);
  ASSERT_EQ(heap.create(0, 1), 0u);
  EXPECT_EQ(heap.isCreator(), 1u);
  auto* text = static_cast<char*>(heap.alloc(64));
  ASSERT_NE(text, nullptr);
  std::strcpy(text, "written by the creator");
  const ULONG withText = heap.freeSpace();
  ChildProcess child = ChildProcess::spawn("heapAttachAndRead", {addressText(text)});
  // Room is measured only after the child has ended. Its 32 bytes plus the 4-byte field make 36,
  // rounded up to a multiple of 8, hence the 40 below.
  ASSERT_EQ(child.wait(10000), 0);
  // The child's block is still taken, in the one heap both processes see.
  EXPECT_EQ(heap.freeSpace(), withText - 40);
}

// Takes and gives back blocks in a serialized shared heap, checking that
// nobody else wrote into its blocks; returns the number of faults seen.
int churn(NHeap& heap, unsigned char mark, unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<unsigned char*> held;
  int faults = 0;
  for (int i = 0; i < 4000; ++i) {
    // Sizes run from 1 to 300 bytes. With at most nine blocks held per process, a 256 KB heap
    // cannot run out, so a null counts as a fault.
    auto* block = static_cast<unsigned char*>(heap.alloc(static_cast<ULONG>(1 + random() % 300)));
    if (block == nullptr) {
      ++faults;
      continue;
    }
    std::memset(block, mark, heap.blockSize(block));
    held.push_back(block);
    // Blocks are checked and freed in batches of nine, so each lies exposed to the other process
    // for a while; the last round empties the rest.
    if (held.size() > 8 || i == 3999) {
      for (unsigned char* old : held) {
        for (ULONG b = 0; b < heap.blockSize(old); ++b) faults += old[b] != mark ? 1 : 0;
        faults += heap.free(old) != 0 ? 1 : 0;
      }
      held.clear();
    }
  }
  return faults;
}

KARVO_CHILD(heapChurn) {
  // Attach only, so the child fails with 2 instead of churning alone in a heap of its own.
  NSharedHeap heap("CHURN", 1);
  if (heap.create(0, 1) != 0) return 2;
  return churn(heap, 0xC1, 2) == 0 ? 0 : 3;
}

TEST(SharedHeapProcesses, SerializedHeapTakesBlocksFromTwoProcessesAtOnce) {
  NSharedHeap heap("CHURN", 0);
  ASSERT_EQ(heap.create(256, 1), 0u);
  const ULONG empty = heap.freeSpace();
  ChildProcess child = ChildProcess::spawn("heapChurn");
  // Runs while the child does the same with another mark, so a block handed to both shows up as
  // foreign bytes.
  EXPECT_EQ(churn(heap, 0x9A, 1), 0);
  ASSERT_EQ(child.wait(30000), 0);
  EXPECT_EQ(heap.freeSpace(), empty);
}

KARVO_CHILD(heapStopInsideAlloc) {
  NSharedHeap heap("LOCKED", 1);
  if (heap.create(0, 1) != 0) return 2;
  // The hook runs in the middle of the allocation, so the process freezes there until the parent
  // kills it.
  platform::setSubAllocPauseHookForTest([] { raise(SIGSTOP); });
  heap.alloc(100);  // stops holding the heap's lock, half-way
  return 3;
}

TEST(SharedHeapProcesses, DeathUnderTheHeapLockLeavesTheHeapWhole) {
  NSharedHeap heap("LOCKED", 0);
  ASSERT_EQ(heap.create(0, 1), 0u);
  void* kept = heap.alloc(40);
  const ULONG before = heap.freeSpace();
  ChildProcess child = ChildProcess::spawn("heapStopInsideAlloc");
  // Killing before the stop is seen could hit the child outside the allocation, and the test would
  // prove nothing.
  ASSERT_TRUE(testing_support::waitUntilStopped(child.pid(), 10000));
  child.kill(SIGKILL);
  ASSERT_EQ(child.wait(10000), 128 + SIGKILL);
  // The half-made change is undone; the heap works and has all its room.
  EXPECT_EQ(heap.freeSpace(), before);
  // Taking all the room as one block shows that the free space is usable and in one piece, not
  // merely counted right.
  void* all = heap.alloc(before);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(heap.free(all), 0u);
  EXPECT_EQ(heap.free(kept), 0u);
}

KARVO_CHILD(heapCreateAndDie) {
  NSharedHeap heap(args.at(0).c_str(), 0);
  if (heap.create(0, 1) != 0 || heap.isCreator() != 1) return 2;
  // With a second argument the process stays alive but stopped, still attached, so the parent can
  // try the heap meanwhile.
  if (args.size() > 1) raise(SIGSTOP);
  // _Exit runs no destructors, so the heap object gets no chance to clean up.
  std::_Exit(0);  // without destroy
}

TEST(SharedHeapProcesses, HeapIsReclaimedWhenItsLastProcessIsGone) {
  ChildProcess exited = ChildProcess::spawn("heapCreateAndDie", {"GONE"});
  ASSERT_EQ(exited.wait(10000), 0);
  ChildProcess killed = ChildProcess::spawn("heapCreateAndDie", {"KILLED", "stop"});
  ASSERT_TRUE(testing_support::waitUntilStopped(killed.pid(), 10000));
  NSharedHeap live("KILLED", 1);
  EXPECT_EQ(live.create(0, 1), 0u);  // attachable while its creator lives
  // The parent must let go first, or the killed child would not be the heap's last user.
  EXPECT_EQ(live.destroy(), 0u);
  killed.kill(SIGKILL);
  ASSERT_EQ(killed.wait(10000), 128 + SIGKILL);
  for (const char* name : {"GONE", "KILLED"}) {
    // Attach only, so the probe cannot create the very heap it is looking for.
    NSharedHeap heap(name, 1);
    EXPECT_EQ(heap.create(0, 0), makeStatus(nst::OPEN_ONLY)) << name;
  }
}

}  // namespace
