// The sub-allocation service: a first-fit heap inside a memory object.
//
// The bookkeeping lives in a header at the start of the memory object, and
// the free blocks form a list sorted by offset (offsets from the heap's base,
// so a shared heap works at any address). Each free block starts with its
// next offset and its size; taken blocks carry nothing, the caller gives the
// size back when it frees. Blocks come from the start of the first free
// block that fits, so a heap that is mostly free keeps its blocks, and the
// pages they touch, next to its header.
//
// A serialized heap is guarded by a lock word in the header that names its
// owner process (pid and start time), so a waiter that finds the owner dead
// takes the lock over. Every change made under the lock is journalled word
// by word (old values first), so when a holder dies half-way the next owner
// undoes the change and the heap is exactly as before the interrupted call.
// (A robust pthread mutex would do the same at three times the cost of the
// whole unlocked call.)
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "internal/namespace.h"
#include "platform/dosmemory.h"
#include "platform/faults.h"

namespace {

constexpr std::uint32_t kMagic = 0x48425553u;  // "SUBH"
constexpr std::uint32_t kGranule = 8;
constexpr std::uint32_t kUndoSlots = 8;
constexpr ULONG kSetFlags = DOSSUB_INIT | DOSSUB_GROW | DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE;

struct Undo {
  std::uint32_t offset;
  std::uint32_t value;
};

struct Header {
  std::atomic<std::uint32_t> magic;
  std::uint32_t size;  // bytes of the heap, header included
  std::atomic<std::uint32_t> serialize;
  std::uint32_t freeHead;  // offset of the first free block, 0 when none
  std::uint32_t freeBytes;
  std::uint32_t undoCount;
  Undo undo[kUndoSlots];
  std::atomic<std::uint64_t> owner;  // 0 free; else pid << 32 | low half of start time
  std::atomic<std::uint32_t> wakes;  // futex word: bumped by a release that has waiters
  std::atomic<std::uint32_t> waiters;
};

constexpr std::uint32_t kHeaderBytes = 128;
static_assert(sizeof(Header) <= kHeaderBytes);

struct FreeBlock {
  std::uint32_t next;
  std::uint32_t size;
};

std::atomic<platform::SubAllocPauseHook> pauseHook{nullptr};

std::uint32_t roundUp(ULONG cb) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(cb) + kGranule - 1) &
                                    ~std::uint64_t{kGranule - 1});
}

Header* heapAt(PVOID base) {
  auto* header = static_cast<Header*>(base);
  // Acquire pairs with initHeap's release: another process may have set it up.
  if (header == nullptr || header->magic.load(std::memory_order_acquire) != kMagic) return nullptr;
  return header;
}

// Writes words of the heap; under a lock it journals each old value first.
class Writer {
 public:
  Writer(Header& header, bool journal) : header_(header), journal_(journal) {}
  ~Writer() {
    if (journal_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
      header_.undoCount = 0;
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  FreeBlock& block(std::uint32_t offset) const {
    return *reinterpret_cast<FreeBlock*>(reinterpret_cast<char*>(&header_) + offset);
  }
  void set(std::uint32_t& word, std::uint32_t value) {
    if (journal_) {
      const auto offset = static_cast<std::uint32_t>(reinterpret_cast<char*>(&word) -
                                                     reinterpret_cast<char*>(&header_));
      header_.undo[header_.undoCount] = {offset, word};
      std::atomic_signal_fence(std::memory_order_seq_cst);
      ++header_.undoCount;
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    word = value;
  }
  bool journaling() const { return journal_; }
  // Where the list points at `offset`'s successor: the head or prev's next.
  std::uint32_t& link(std::uint32_t prev) const {
    return prev == 0 ? header_.freeHead : block(prev).next;
  }

 private:
  Header& header_;
  bool journal_;
};

// Undoes a change its holder did not finish (the heap's lock is held).
void rollBack(Header& header) {
  auto* bytes = reinterpret_cast<char*>(&header);
  for (std::uint32_t i = header.undoCount; i > 0; --i) {
    const Undo& undo = header.undo[i - 1];
    *reinterpret_cast<std::uint32_t*>(bytes + undo.offset) = undo.value;
  }
  header.undoCount = 0;
}

// This process as a lock owner. Computed once, again after a fork.
std::atomic<std::uint64_t> selfWord{0};

std::uint64_t self() {
  std::uint64_t word = selfWord.load(std::memory_order_relaxed);
  if (word != 0) return word;
  static std::atomic<bool> forkHandler{false};
  if (!forkHandler.exchange(true)) {
    pthread_atfork(nullptr, nullptr, [] { selfWord.store(0, std::memory_order_relaxed); });
  }
  const auto pid = static_cast<std::uint32_t>(getpid());
  word = std::uint64_t{pid} << 32 | (platform::ns::processStartTime(pid) & 0xFFFFFFFFu);
  selfWord.store(word, std::memory_order_relaxed);
  return word;
}

bool ownerAlive(std::uint64_t owner) {
  const auto pid = static_cast<std::uint32_t>(owner >> 32);
  return (platform::ns::processStartTime(pid) & 0xFFFFFFFFu) == (owner & 0xFFFFFFFFu);
}

// Sleeps until a release; true when the slice ran out instead (then the
// owner is checked: a dead process never releases).
bool waitForRelease(Header& header, std::uint32_t seen) {
  const timespec slice{0, 20L * 1000 * 1000};
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&header.wakes), FUTEX_WAIT, seen,
                 &slice, nullptr, 0) != 0 &&
         errno == ETIMEDOUT;
}

void lockHeap(Header& header) {
  const std::uint64_t me = self();
  std::uint64_t expected = 0;
  if (header.owner.compare_exchange_strong(expected, me, std::memory_order_acquire)) return;
  header.waiters.fetch_add(1);
  bool checkOwner = false;
  for (;;) {
    const std::uint32_t seen = header.wakes.load();
    expected = 0;
    if (header.owner.compare_exchange_strong(expected, me)) break;
    if (checkOwner && expected != me && !ownerAlive(expected)) {
      // Its process is gone: take over and undo what it left half-done.
      if (header.owner.compare_exchange_strong(expected, me)) {
        rollBack(header);
        break;
      }
      continue;
    }
    checkOwner = waitForRelease(header, seen);
  }
  header.waiters.fetch_sub(1);
}

void unlockHeap(Header& header) {
  header.owner.store(0);
  if (header.waiters.load() != 0) {
    header.wakes.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&header.wakes), FUTEX_WAKE, 1, nullptr,
            nullptr, 0);
  }
}

// Holds the heap's lock when the heap is serialized.
class HeapLock {
 public:
  explicit HeapLock(Header& header)
      : header_(header), locked_(header.serialize.load(std::memory_order_relaxed) != 0) {
    if (locked_) lockHeap(header_);
  }
  ~HeapLock() {
    if (locked_) unlockHeap(header_);
  }
  HeapLock(const HeapLock&) = delete;
  HeapLock& operator=(const HeapLock&) = delete;
  bool journal() const { return locked_; }

 private:
  Header& header_;
  bool locked_;
};

// Takes n bytes (a multiple of the granule) by first fit; 0 when none fits.
std::uint32_t takeBlock(Header& header, Writer& write, std::uint32_t n) {
  std::uint32_t prev = 0;
  for (std::uint32_t at = header.freeHead; at != 0; prev = at, at = write.block(at).next) {
    FreeBlock& block = write.block(at);
    if (block.size < n) continue;
    const std::uint32_t taken = at;
    if (block.size > n) {
      // The rest of the block stays free, its node moved past the part taken.
      const std::uint32_t rest = at + n;
      FreeBlock& moved = write.block(rest);
      const FreeBlock was = block;
      write.set(moved.next, was.next);
      write.set(moved.size, was.size - n);
      write.set(write.link(prev), rest);
    } else {
      write.set(write.link(prev), block.next);
    }
    if (write.journaling()) {
      if (platform::SubAllocPauseHook hook = pauseHook.load(std::memory_order_relaxed)) hook();
    }
    write.set(header.freeBytes, header.freeBytes - n);
    return taken;
  }
  return 0;
}

// Puts n bytes at offset back into the sorted list, merging with neighbours.
// False when the block overlaps free room.
bool giveBlock(Header& header, Writer& write, std::uint32_t offset, std::uint32_t n) {
  std::uint32_t prev = 0;
  std::uint32_t next = header.freeHead;
  while (next != 0 && next < offset) {
    prev = next;
    next = write.block(next).next;
  }
  if (prev != 0 && prev + write.block(prev).size > offset) return false;
  if (next != 0 && offset + n > next) return false;
  const bool joinPrev = prev != 0 && prev + write.block(prev).size == offset;
  const bool joinNext = next != 0 && offset + n == next;
  if (joinPrev) {
    FreeBlock& before = write.block(prev);
    if (joinNext) {
      write.set(before.next, write.block(next).next);
      write.set(before.size, before.size + n + write.block(next).size);
    } else {
      write.set(before.size, before.size + n);
    }
  } else {
    FreeBlock& block = write.block(offset);
    write.set(block.next, joinNext ? write.block(next).next : next);
    write.set(block.size, joinNext ? n + write.block(next).size : n);
    write.set(write.link(prev), offset);
  }
  write.set(header.freeBytes, header.freeBytes + n);
  return true;
}

APIRET initHeap(Header& header, ULONG flags, ULONG cb) {
  const std::uint32_t size = cb & ~(kGranule - 1);
  if (size < kHeaderBytes + kGranule) return ERROR_INVALID_PARAMETER;
  header.owner.store(0, std::memory_order_relaxed);
  header.waiters.store(0, std::memory_order_relaxed);
  header.size = size;
  header.serialize.store((flags & DOSSUB_SERIALIZE) != 0 ? 1 : 0);
  header.undoCount = 0;
  header.freeHead = kHeaderBytes;
  header.freeBytes = size - kHeaderBytes;
  Writer write(header, false);
  write.block(kHeaderBytes) = {0, size - kHeaderBytes};
  header.magic.store(kMagic, std::memory_order_release);
  return NO_ERROR;
}

APIRET growHeap(Header& header, ULONG cb) {
  const std::uint32_t size = cb & ~(kGranule - 1);
  HeapLock lock(header);
  if (size <= header.size) return NO_ERROR;
  Writer write(header, lock.journal());
  const std::uint32_t old = header.size;
  if (!giveBlock(header, write, old, size - old)) return ERROR_INVALID_PARAMETER;
  write.set(header.size, size);
  return NO_ERROR;
}

}  // namespace

APIRET DosSubSetMem(PVOID base, ULONG flags, ULONG cb) {
  if (base == nullptr || (flags & ~kSetFlags) != 0) return ERROR_INVALID_PARAMETER;
  auto* header = static_cast<Header*>(base);
  if ((flags & DOSSUB_INIT) != 0) return initHeap(*header, flags, cb);
  if (heapAt(base) == nullptr) return ERROR_INVALID_PARAMETER;
  if ((flags & DOSSUB_SERIALIZE) != 0 && header->serialize.load() == 0) {
    return ERROR_INVALID_PARAMETER;  // its lock was never set up
  }
  return (flags & DOSSUB_GROW) != 0 ? growHeap(*header, cb) : NO_ERROR;
}

APIRET DosSubAllocMem(PVOID base, PVOID* ppb, ULONG cb) {
  Header* header = heapAt(base);
  if (header == nullptr || ppb == nullptr || cb == 0) return ERROR_INVALID_PARAMETER;
  APIRET rc = NO_ERROR;
  if (platform::takeFault(platform::FaultSite::SubAlloc, rc)) return rc;
  if (cb > header->size) return ERROR_DOSSUB_NOMEM;
  const std::uint32_t n = roundUp(cb);
  HeapLock lock(*header);
  Writer write(*header, lock.journal());
  const std::uint32_t offset = takeBlock(*header, write, n);
  if (offset == 0) return ERROR_DOSSUB_NOMEM;
  *ppb = static_cast<char*>(base) + offset;
  return NO_ERROR;
}

APIRET DosSubFreeMem(PVOID base, PVOID pb, ULONG cb) {
  Header* header = heapAt(base);
  if (header == nullptr || pb == nullptr || cb == 0) return ERROR_INVALID_PARAMETER;
  const std::ptrdiff_t at = static_cast<char*>(pb) - static_cast<char*>(base);
  const std::uint32_t n = roundUp(cb);
  if (at < kHeaderBytes || at % kGranule != 0 || cb > header->size ||
      static_cast<std::uint64_t>(at) + n > header->size) {
    return ERROR_INVALID_PARAMETER;
  }
  HeapLock lock(*header);
  Writer write(*header, lock.journal());
  return giveBlock(*header, write, static_cast<std::uint32_t>(at), n) ? NO_ERROR
                                                                      : ERROR_INVALID_PARAMETER;
}

APIRET DosSubUnsetMem(PVOID base) {
  Header* header = heapAt(base);
  if (header == nullptr) return ERROR_INVALID_PARAMETER;
  // A shared heap stays set up for the other processes that use it.
  if (!platform::ns::inSegment(base)) header->magic.store(0, std::memory_order_relaxed);
  return NO_ERROR;
}

APIRET DosSubQueryMem(PVOID base, PULONG freeBytes) {
  Header* header = heapAt(base);
  if (header == nullptr || freeBytes == nullptr) return ERROR_INVALID_PARAMETER;
  HeapLock lock(*header);
  *freeBytes = header->freeBytes;
  return NO_ERROR;
}

namespace platform {
void setSubAllocPauseHookForTest(SubAllocPauseHook hook) noexcept { pauseHook.store(hook); }
}  // namespace platform
