// Memory objects, named shared memory across processes, and the
// sub-allocation service.
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "internal/namespace.h"
#include "named_rows.h"
#include "platform/dosmemory.h"
#include "platform/faults.h"

using testing_support::ChildProcess;

namespace {

using testing_support::PrintTo;  // rows print as their names

// One row is a size and flags pair that both the private and the named allocator must turn down.
struct BadCall {
  const char* name;
  ULONG cb;
  ULONG flags;
};

class AllocMemRefuses : public testing::TestWithParam<BadCall> {};

// Both allocators get the same row. The shared name carries the prefix that valid names use below,
// so the refusal comes from the size or the flags and not from the name.
TEST_P(AllocMemRefuses, WithInvalidParameter) {
  PVOID memory = nullptr;
  EXPECT_EQ(DosAllocMem(&memory, GetParam().cb, GetParam().flags), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosAllocSharedMem(&memory, "\\SHAREMEM\\BAD", GetParam().cb, GetParam().flags),
            ERROR_INVALID_PARAMETER);
}

// Each row breaks one rule only: ZeroBytes has good flags, NoAccess has a good size but asks for
// neither read nor write, and UnknownFlag adds one bit to an otherwise valid call. The names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Memory, AllocMemRefuses,
                         testing::Values(BadCall{"ZeroBytes", 0, PAG_WRITE},
                                         BadCall{"NoAccess", 4096, PAG_COMMIT},
                                         BadCall{"UnknownFlag", 4096, PAG_WRITE | 0x10000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Memory, PrivateObjectIsUsableAndFreedOnce) {
  PVOID memory = nullptr;
  ASSERT_EQ(DosAllocMem(&memory, 10000, PAG_READ | PAG_WRITE | PAG_COMMIT), NO_ERROR);
  // 10000 bytes need three pages of 4096, so 12288 bytes are usable; an allocator that stopped at
  // the requested size could fault on this write.
  std::memset(memory, 0xA5, 12288);  // whole pages
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
  // A stale address and a null one get the same answer, so a caller can tell a second free from a
  // successful one.
  EXPECT_EQ(DosFreeMem(memory), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosFreeMem(nullptr), ERROR_INVALID_PARAMETER);
}

TEST(Memory, InjectedFaultFailsTheNextAllocation) {
  // The count of 1 is used up by the first call, so the same request succeeds right after it.
  platform::failNext(platform::FaultSite::MemoryAlloc, 1);
  PVOID memory = nullptr;
  EXPECT_EQ(DosAllocMem(&memory, 4096, PAG_WRITE), ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(DosAllocMem(&memory, 4096, PAG_WRITE), NO_ERROR);
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
}

TEST(SharedMemory, NamesAreCheckedAndFoundWithoutRegardToCase) {
  PVOID memory = nullptr;
  // The three refusals differ: a valid name that nobody made is not found, while a foreign prefix,
  // or the prefix with nothing after it, is not a valid name at all.
  EXPECT_EQ(DosGetNamedSharedMem(&memory, "\\SHAREMEM\\ABSENT", PAG_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosAllocSharedMem(&memory, "\\SEM32\\WRONG", 4096, PAG_WRITE), ERROR_INVALID_NAME);
  EXPECT_EQ(DosAllocSharedMem(&memory, "\\SHAREMEM\\", 4096, PAG_WRITE), ERROR_INVALID_NAME);
  ASSERT_EQ(DosAllocSharedMem(&memory, "\\SHAREMEM\\Case", 4096, PAG_READ | PAG_WRITE), NO_ERROR);
  PVOID again = nullptr;
  // Both the prefix and the last part differ in case from the existing name, and it still counts
  // as a duplicate.
  EXPECT_EQ(DosAllocSharedMem(&again, "\\sharemem\\CASE", 4096, PAG_WRITE), ERROR_DUPLICATE_NAME);
  ASSERT_EQ(DosGetNamedSharedMem(&again, "\\sharemem\\case", PAG_READ | PAG_WRITE), NO_ERROR);
  // A second access in the same process maps nothing new, which is why the frees below can all go
  // through memory.
  EXPECT_EQ(again, memory);
  // Two accesses, two frees; the object goes with the last.
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
  // The count of accesses runs 1 after the allocation, 2 after the first get, 1 after the free
  // above and 2 again here, so exactly two more frees are due before the name disappears.
  EXPECT_EQ(DosGetNamedSharedMem(&again, "\\SHAREMEM\\CASE", PAG_READ), NO_ERROR);
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
  EXPECT_EQ(DosGetNamedSharedMem(&again, "\\SHAREMEM\\CASE", PAG_READ), ERROR_FILE_NOT_FOUND);
}

// Each step that can fail has its own exit code, so the parent's report shows how far the child
// came: 2 for the open, 3 for the address, 4 for the contents, 5 for the free.
KARVO_CHILD(memReadAndAnswer) {
  PVOID memory = nullptr;
  if (DosGetNamedSharedMem(&memory, "\\SHAREMEM\\TALK", PAG_READ | PAG_WRITE) != NO_ERROR) {
    return 2;
  }
  if (std::to_string(reinterpret_cast<std::uintptr_t>(memory)) != args.at(0)) return 3;
  if (std::strcmp(static_cast<char*>(memory), "from the parent") != 0) return 4;
  // Offset 100 lies well past the parent's 16 bytes of text, so the answer does not overwrite the
  // message just compared.
  std::strcpy(static_cast<char*>(memory) + 100, "from the child");
  return DosFreeMem(memory) == NO_ERROR ? 0 : 5;
}

TEST(SharedMemory, AnotherProcessSeesItAtTheSameAddress) {
  PVOID memory = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&memory, "\\SHAREMEM\\TALK", 8192, PAG_READ | PAG_WRITE), NO_ERROR);
  std::strcpy(static_cast<char*>(memory), "from the parent");
  // The address travels as decimal text, and the child compares it as text with its own. Equal
  // addresses are what let pointers stored inside the object work in every process that opens it.
  ChildProcess child = ChildProcess::spawn(
      "memReadAndAnswer", {std::to_string(reinterpret_cast<std::uintptr_t>(memory))});
  ASSERT_EQ(child.wait(10000), 0);
  EXPECT_STREQ(static_cast<char*>(memory) + 100, "from the child");
  // The child has freed its own access by now; the parent's access kept the object alive, so the
  // answer could still be read and one free remains.
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
}

// Occupies the first page of the arena before this process opens the object, so the object cannot
// be mapped at its agreed address. The result of the open becomes the exit code.
KARVO_CHILD(memTakeArenaThenOpen) {
  const auto base = static_cast<std::uintptr_t>(std::stoull(args.at(0)));
  // MAP_FIXED_NOREPLACE makes mmap fail if the range is already in use instead of silently
  // replacing the mapping, so a child whose arena is already mapped ends with 2 and does not test
  // the wrong thing.
  void* squatter = mmap(reinterpret_cast<void*>(base), 4096, PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (squatter == MAP_FAILED) return 2;
  PVOID memory = nullptr;
  return static_cast<int>(DosGetNamedSharedMem(&memory, "\\SHAREMEM\\SQUAT", PAG_READ));
}

TEST(SharedMemory, TakenArenaRangeGivesNotEnoughMemory) {
  PVOID memory = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&memory, "\\SHAREMEM\\SQUAT", 4096, PAG_WRITE), NO_ERROR);
  // Read after the allocation above and checked against zero, because the child needs a real
  // address to block.
  const std::uintptr_t base = platform::ns::arenaBaseForTest();
  ASSERT_NE(base, 0u);
  ChildProcess child = ChildProcess::spawn("memTakeArenaThenOpen", {std::to_string(base)});
  EXPECT_EQ(child.wait(10000), static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
}

// ---- sub-allocation ----

class SubAlloc : public testing::Test {
 protected:
  static constexpr ULONG kBytes = 65536;
  // If an assertion here fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(DosAllocMem(&base_, kBytes, PAG_WRITE), NO_ERROR);
    ASSERT_EQ(DosSubSetMem(base_, DOSSUB_INIT | DOSSUB_SPARSE_OBJ, kBytes), NO_ERROR);
    // Measured instead of computed: the bookkeeping takes part of the object, so the room is below
    // kBytes, and the tests need not know by how much.
    initial_ = room();
  }
  // The heap keeps its bookkeeping inside the object, so it has to be unset before the memory
  // under it is freed.
  void TearDown() override {
    EXPECT_EQ(DosSubUnsetMem(base_), NO_ERROR);
    EXPECT_EQ(DosFreeMem(base_), NO_ERROR);
  }
  ULONG room() const {
    ULONG free = 0;
    EXPECT_EQ(DosSubQueryMem(base_, &free), NO_ERROR);
    return free;
  }
  // A refusal is recorded but does not stop the test, so callers that depend on the block check it
  // themselves.
  PVOID take(ULONG cb) {
    PVOID block = nullptr;
    EXPECT_EQ(DosSubAllocMem(base_, &block, cb), NO_ERROR);
    return block;
  }
  PVOID base_ = nullptr;
  ULONG initial_ = 0;
};

TEST_F(SubAlloc, BlocksAreDisjointRoundedAndInsideTheObject) {
  auto* a = static_cast<char*>(take(12));
  auto* b = static_cast<char*>(take(16));
  EXPECT_EQ(room(), initial_ - 32);  // 12 rounds up to 16
  EXPECT_GE(a, static_cast<char*>(base_));
  EXPECT_LE(a + 16, static_cast<char*>(base_) + kBytes);
  // Either block may come first; the test fixes no placement, only that the two 16-byte ranges do
  // not overlap.
  EXPECT_TRUE(a + 16 <= b || b + 16 <= a);
  // The caller passes the size it asked for, and the heap rounds 12 to 16 again. Giving back only
  // 12 bytes would leave the room short at the end.
  EXPECT_EQ(DosSubFreeMem(base_, a, 12), NO_ERROR);
  EXPECT_EQ(DosSubFreeMem(base_, b, 16), NO_ERROR);
  EXPECT_EQ(room(), initial_);
}

TEST_F(SubAlloc, NoRoomGivesDossubNomem) {
  PVOID block = nullptr;
  EXPECT_EQ(DosSubAllocMem(base_, &block, kBytes), ERROR_DOSSUB_NOMEM);
  // The tightest pair: one byte more than the free room is refused, and exactly the free room is
  // granted on the next line.
  EXPECT_EQ(DosSubAllocMem(base_, &block, initial_ + 1), ERROR_DOSSUB_NOMEM);
  PVOID all = take(initial_);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(DosSubAllocMem(base_, &block, 8), ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(room(), 0u);
  EXPECT_EQ(DosSubFreeMem(base_, all, initial_), NO_ERROR);
}

TEST_F(SubAlloc, BadBlocksAreRefused) {
  auto* a = static_cast<char*>(take(64));
  PVOID block = nullptr;
  EXPECT_EQ(DosSubAllocMem(base_, &block, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSubFreeMem(base_, base_, 8), ERROR_INVALID_PARAMETER);  // the bookkeeping
  EXPECT_EQ(DosSubFreeMem(base_, a + 4, 8), ERROR_INVALID_PARAMETER);  // misaligned
  // The block would start 8 bytes before the end and run 8 bytes beyond it.
  EXPECT_EQ(DosSubFreeMem(base_, static_cast<char*>(base_) + kBytes - 8, 16),
            ERROR_INVALID_PARAMETER);  // past the end
  EXPECT_EQ(DosSubFreeMem(base_, a, 64), NO_ERROR);
  EXPECT_EQ(DosSubFreeMem(base_, a, 64), ERROR_INVALID_PARAMETER);  // twice
  // The valid free restored the full room and none of the refused ones added to it.
  EXPECT_EQ(room(), initial_);
  int notAHeap[64] = {};
  // Without DOSSUB_INIT the call expects a heap that is already there, and this plain array holds
  // none.
  EXPECT_EQ(DosSubSetMem(notAHeap, DOSSUB_SPARSE_OBJ, sizeof notAHeap), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSubAllocMem(notAHeap, &block, 8), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSubSetMem(notAHeap, DOSSUB_INIT, 64), ERROR_INVALID_PARAMETER);  // too small
}

TEST_F(SubAlloc, InjectedFaultFailsTheNextBlock) {
  // The third argument picks the error that the failed call reports.
  platform::failNext(platform::FaultSite::SubAlloc, 1, ERROR_DOSSUB_NOMEM);
  PVOID block = nullptr;
  EXPECT_EQ(DosSubAllocMem(base_, &block, 8), ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(room(), initial_);
}

// Random takes and gives back in random order: the free room comes back to
// the start exactly when all is given back, and then the whole room is one
// block again (every neighbour was merged).
TEST_F(SubAlloc, RandomMixMergesBackToOneBlock) {
  // A fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::minstd_rand random(7);
  std::vector<std::pair<char*, ULONG>> held;
  for (int round = 0; round < 2000; ++round) {
    // About two rounds in three take a block, and an empty list always does, since there is
    // nothing to give back.
    if (held.empty() || random() % 3 != 0) {
      const auto cb = static_cast<ULONG>(1 + random() % 700);
      PVOID block = nullptr;
      // A full heap is expected. Some 1333 takes against 667 gives, at about 350 bytes each, would
      // need over 230000 bytes where 65536 exist, so a refusal is simply skipped.
      if (DosSubAllocMem(base_, &block, cb) == NO_ERROR) {
        // Writing every requested byte would spoil the heap's own records if a block overlapped
        // them, and later calls would then fail.
        std::memset(block, static_cast<int>(held.size() & 0xFF), cb);
        held.emplace_back(static_cast<char*>(block), cb);
      }
    } else {
      const std::size_t pick = random() % held.size();
      // Moving the picked block to the end lets pop_back remove it, and the blocks are still given
      // back in random order.
      std::swap(held[pick], held.back());
      ASSERT_EQ(DosSubFreeMem(base_, held.back().first, held.back().second), NO_ERROR);
      held.pop_back();
    }
    if (!held.empty()) {
      EXPECT_NE(room(), initial_);
    }
  }
  std::shuffle(held.begin(), held.end(), random);
  for (const auto& [block, cb] : held) ASSERT_EQ(DosSubFreeMem(base_, block, cb), NO_ERROR);
  EXPECT_EQ(room(), initial_);
  PVOID all = take(initial_);
  EXPECT_EQ(DosSubFreeMem(base_, all, initial_), NO_ERROR);
}

TEST_F(SubAlloc, GrowAddsRoomAndUnsetEndsThePrivateHeap) {
  PVOID bigger = nullptr;
  ASSERT_EQ(DosAllocMem(&bigger, 2 * kBytes, PAG_WRITE), NO_ERROR);
  // The heap starts on the first half of the object only, so the growth below has memory to move
  // into.
  ASSERT_EQ(DosSubSetMem(bigger, DOSSUB_INIT, kBytes), NO_ERROR);
  ULONG before = 0;
  ASSERT_EQ(DosSubQueryMem(bigger, &before), NO_ERROR);
  // The size is the new total, not the amount to add. The bookkeeping is already paid for, so the
  // room rises by the full 65536 bytes.
  ASSERT_EQ(DosSubSetMem(bigger, DOSSUB_GROW, 2 * kBytes), NO_ERROR);
  ULONG after = 0;
  ASSERT_EQ(DosSubQueryMem(bigger, &after), NO_ERROR);
  EXPECT_EQ(after, before + kBytes);
  PVOID block = nullptr;
  EXPECT_EQ(DosSubAllocMem(bigger, &block, after), NO_ERROR);  // one merged block
  EXPECT_EQ(DosSubUnsetMem(bigger), NO_ERROR);
  // The heap was unset with a block still out; from then on it is refused as no heap, while the
  // object itself can still be freed.
  EXPECT_EQ(DosSubAllocMem(bigger, &block, 8), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosFreeMem(bigger), NO_ERROR);
}

// Several threads take and give back in one serialized heap; each checks
// that nobody else wrote into its blocks.
TEST(SubAllocSerialized, ThreadsShareOneHeap) {
  // Room is never the limit: four threads hold at most 17 blocks each of up to 208 bytes, about
  // 14000 bytes in all, so a refused allocation counts as a fault.
  constexpr ULONG kBytes = 1 << 20;
  PVOID base = nullptr;
  ASSERT_EQ(DosAllocMem(&base, kBytes, PAG_WRITE), NO_ERROR);
  ASSERT_EQ(DosSubSetMem(base, DOSSUB_INIT | DOSSUB_SERIALIZE, kBytes), NO_ERROR);
  ULONG initial = 0;
  ASSERT_EQ(DosSubQueryMem(base, &initial), NO_ERROR);
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t));
      std::vector<std::pair<unsigned char*, ULONG>> held;
      for (int i = 0; i < 3000; ++i) {
        const auto cb = static_cast<ULONG>(8 + random() % 200);
        PVOID block = nullptr;
        if (DosSubAllocMem(base, &block, cb) != NO_ERROR) {
          ++faults;
          continue;
        }
        // The marks run from 1 to 4, one for each thread, so a foreign write shows up in the count
        // below.
        std::memset(block, t + 1, cb);
        held.emplace_back(static_cast<unsigned char*>(block), cb);
        if (held.size() > 16) {
          // A copy, not a reference, because the erase on the next line removes the element.
          const auto [old, oldCb] = held.front();
          held.erase(held.begin());
          if (std::count(old, old + oldCb, static_cast<unsigned char>(t + 1)) !=
              std::ptrdiff_t{oldCb}) {
            ++faults;
          }
          if (DosSubFreeMem(base, old, oldCb) != NO_ERROR) ++faults;
        }
      }
      for (const auto& [block, cb] : held) {
        if (DosSubFreeMem(base, block, cb) != NO_ERROR) ++faults;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
  ULONG after = 0;
  ASSERT_EQ(DosSubQueryMem(base, &after), NO_ERROR);
  // Lost updates between threads would show here, since all blocks are back and the room must
  // match to the byte.
  EXPECT_EQ(after, initial);
  EXPECT_EQ(DosFreeMem(base), NO_ERROR);
}

}  // namespace

namespace {

// Counts the entries in /dev/shm that belong to this test's namespace, so objects of other
// namespaces do not disturb the comparison. A directory that cannot be opened counts as zero.
int segmentFiles() {
  const std::string prefix = testing_support::testNamespace().substr(1) + ".mem.";
  int count = 0;
  DIR* dir = opendir("/dev/shm");
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    count += std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 ? 1 : 0;
  }
  if (dir != nullptr) closedir(dir);
  return count;
}

KARVO_CHILD(memStopWhileAllocating) {
  // The hook stops this process in the middle of the creation, which gives the parent a fixed
  // point at which to kill it.
  platform::ns::setCreatePauseHookForTest([] { raise(SIGSTOP); });
  PVOID memory = nullptr;
  DosAllocSharedMem(&memory, "\\SHAREMEM\\HALF", 8192, PAG_WRITE);
  return 1;  // never gets here: killed while stopped
}

TEST(SharedMemory, DeathUnderTheRegistryLockLeavesNoHalfMadeObject) {
  PVOID kept = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&kept, "\\SHAREMEM\\KEPT", 4096, PAG_READ | PAG_WRITE), NO_ERROR);
  std::strcpy(static_cast<char*>(kept), "still here");
  // Taken after KEPT exists, so any difference later comes from the child.
  const int files = segmentFiles();
  ChildProcess child = ChildProcess::spawn("memStopWhileAllocating");
  ASSERT_TRUE(testing_support::waitUntilStopped(child.pid(), 10000));
  EXPECT_EQ(segmentFiles(), files + 1);  // made, not yet published
  child.kill(SIGKILL);
  // 128 plus the signal number, here 137, confirms that the child died from the kill and did not
  // run on to return 1.
  ASSERT_EQ(child.wait(10000), 128 + SIGKILL);
  PVOID memory = nullptr;
  // The first call after the death must answer instead of waiting for the dead process, and by the
  // time it returns the leftover file is gone, as the count below shows.
  EXPECT_EQ(DosGetNamedSharedMem(&memory, "\\SHAREMEM\\HALF", PAG_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(segmentFiles(), files);
  // The name is free for a complete object, so nothing of the broken attempt blocks it.
  ASSERT_EQ(DosAllocSharedMem(&memory, "\\SHAREMEM\\HALF", 8192, PAG_WRITE), NO_ERROR);
  EXPECT_EQ(DosFreeMem(memory), NO_ERROR);
  PVOID again = nullptr;
  // Clearing up after the dead child must not touch finished objects. This second access needs its
  // own free besides the one for kept.
  ASSERT_EQ(DosGetNamedSharedMem(&again, "\\SHAREMEM\\KEPT", PAG_READ), NO_ERROR);
  EXPECT_STREQ(static_cast<char*>(again), "still here");
  EXPECT_EQ(DosFreeMem(again), NO_ERROR);
  EXPECT_EQ(DosFreeMem(kept), NO_ERROR);
}

}  // namespace
