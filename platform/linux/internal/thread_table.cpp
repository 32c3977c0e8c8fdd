// The process's table of threads.
#include "internal/thread_table.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace platform::detail {
namespace {

constexpr TID kMainThreadId = 1;

// Index 0 holds id 1, so a record's id is its index plus one; recordAt and idOf both rely on this.
std::array<ThreadRecord, kMaxThreads> records;
std::atomic<TID> nextId{kMainThreadId + 1};

// Read from signal handlers: kept initial-exec so the access never allocates.
thread_local ThreadRecord* current __attribute__((tls_model("initial-exec"))) = nullptr;

// Ends the record of a thread the platform did not create when that thread ends.
struct ForeignThreadGuard {
  ThreadRecord* record = nullptr;
  ~ForeignThreadGuard() {
    if (record != nullptr) endLife(*record);
  }
};
thread_local ForeignThreadGuard foreignGuard;

void fillBlocks(ThreadRecord& record) noexcept {
  record.tib2.tib2_ultid = idOf(record);
  record.tib2.tib2_ulpri = record.priority.load();
  record.tib.tib_ptib2 = &record.tib2;
  record.tib.tib_ordinal = idOf(record);
}

// The main thread is the one whose kernel id equals the process id; it takes slot 1 directly,
// while other callers compete for a free slot.
ThreadRecord* registerCaller() noexcept {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  ThreadRecord* record = nullptr;
  if (self == getpid()) {
    record = recordAt(kMainThreadId);
    record->reserved.store(1);
  } else {
    record = reserveThread();
    if (record == nullptr) return nullptr;
    // Using the thread_local guard here also arranges for its destructor to run at thread exit,
    // which ends the life. The main thread's record is not put in it.
    foreignGuard.record = record;
  }
  record->ours = false;
  // Must come before beginLife, which copies the priority into tib2.
  record->priority.store(0x0200);
  beginLife(*record);
  attachCaller(*record);
  return record;
}

}  // namespace

ThreadRecord* recordAt(TID tid) noexcept { return &records[tid - 1]; }

TID idOf(const ThreadRecord& record) noexcept {
  return static_cast<TID>(&record - records.data()) + 1;
}

ThreadRecord* currentThreadIfKnown() noexcept { return current; }

ThreadRecord* currentThread() noexcept {
  // With a full table this stays null, so the next call tries to register again.
  if (current == nullptr) current = registerCaller();
  return current;
}

ThreadRecord* threadById(TID tid) noexcept {
  // recordAt does no range check, and id 0 would index before the table.
  if (tid == 0 || tid > kMaxThreads) return nullptr;
  ThreadRecord* record = recordAt(tid);
  return record->reserved.load() != 0 ? record : nullptr;
}

// Ids are handed out round the table rather than lowest first, so an id that
// just ended is not at once given to the next thread.
ThreadRecord* reserveThread() noexcept {
  for (TID tries = 0; tries < kMaxThreads; ++tries) {
    TID tid = nextId.fetch_add(1);
    // Maps the counter onto ids 2 to 1024, so the main thread's id is never handed out: 1024 stays
    // 1024, and 1025 becomes 2 + 1023 % 1023 = 2.
    tid = kMainThreadId + 1 + (tid - kMainThreadId - 1) % (kMaxThreads - 1);
    std::uint32_t expected = 0;
    if (recordAt(tid)->reserved.compare_exchange_strong(expected, 1)) return recordAt(tid);
  }
  return nullptr;
}

void releaseThread(ThreadRecord& record) noexcept { record.reserved.store(0); }

// Leaves suspendRequested alone, so a request made before the life starts still holds; endLife
// clears it. The life count turns odd last, once the other fields are ready for forEachLiving.
void beginLife(ThreadRecord& record) noexcept {
  record.kill.store(kNoKill);
  record.waitDepth.store(0);
  record.parked.store(0);
  fillBlocks(record);
  record.life.fetch_add(1);
}

void attachCaller(ThreadRecord& record) noexcept {
  // Set before the kernel id is published: a park signal sent to that id runs a handler that looks
  // up this pointer.
  current = &record;
  record.kernelTid.store(static_cast<pid_t>(syscall(SYS_gettid)));
}

// The slot is released last, after the life count has turned even and its waiters are woken, so no
// new thread can reserve the record before this end is visible.
void endLife(ThreadRecord& record) noexcept {
  if (current == &record) current = nullptr;
  record.kernelTid.store(0);
  record.suspendRequested.store(0);
  record.life.fetch_add(1);
  futexWakeAll(record.life);
  releaseThread(record);
}

int futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
              const struct timespec* timeout) noexcept {
  // The kernel sleeps only if the word still equals expected, otherwise the result is EAGAIN; a
  // change made just before the call is therefore not slept through.
  const long rc = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
                          expected, timeout, nullptr, 0);
  return rc == 0 ? 0 : errno;
}

void futexWakeAll(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX,
          nullptr, nullptr, 0);
}

std::uint64_t monotonicMs() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace platform::detail
