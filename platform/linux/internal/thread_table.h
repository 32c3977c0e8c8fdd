// The process's table of threads (internal to platform/).
//
// Every thread the platform knows has one record, found by its small id.
// Threads created by DosCreateThread get theirs at creation; the main thread
// (id 1) and threads started by other means get one the first time they ask
// for their information blocks or wait, and give it back when they end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "platform/dosprocess.h"

namespace platform::detail {

inline constexpr TID kMaxThreads = 1024;

// Kill request states.
inline constexpr std::uint32_t kNoKill = 0;
inline constexpr std::uint32_t kKillRequested = 1;
inline constexpr std::uint32_t kKillTaken = 2;  // the thread is leaving

struct ThreadRecord {
  // Odd while the thread lives, even once it has ended; every change is the
  // end or the start of a life, so waiters on the end never miss it.
  std::atomic<std::uint32_t> life{0};
  std::atomic<std::uint32_t> reserved{0};  // slot taken (a life or a creation)
  std::atomic<pid_t> kernelTid{0};
  std::atomic<std::uint32_t> suspendRequested{0};
  std::atomic<std::uint32_t> parked{0};  // futex word: 1 while parked
  std::atomic<std::uint32_t> kill{kNoKill};
  std::atomic<std::uint32_t> waitDepth{0};  // inside KillableWait
  // Set when the record is taken; zero before keeps the table in zero pages.
  std::atomic<std::uint32_t> priority{0};
  bool ours = false;  // created by DosCreateThread (killable, suspendable)
  PFNTHREAD entry = nullptr;
  std::uintptr_t param = 0;
  TIB2 tib2{};
  TIB tib{};
};

// Record of the calling thread, registering it when it has none; null only
// when the table is full.
ThreadRecord* currentThread() noexcept;

// Record of the calling thread when it has one; never registers (usable in
// signal handlers).
ThreadRecord* currentThreadIfKnown() noexcept;

// Record for id while its slot is in use (any life), else null.
ThreadRecord* threadById(TID tid) noexcept;

// The id of a record.
TID idOf(const ThreadRecord& record) noexcept;

// Reserves a free slot for a new thread; null when the table is full.
ThreadRecord* reserveThread() noexcept;

// Gives a reserved slot back without a life (creation failed).
void releaseThread(ThreadRecord& record) noexcept;

// Starts a life in a reserved record (by the creator, before the thread
// runs, so that its id names a living thread at once); the thread then
// attaches itself. endLife is called by the thread itself as it ends.
void beginLife(ThreadRecord& record) noexcept;
void attachCaller(ThreadRecord& record) noexcept;
void endLife(ThreadRecord& record) noexcept;

// Visits every record whose thread lives.
template <typename Visit>
void forEachLiving(Visit visit);

// Futex operations on 32-bit atomics of this process. A null timeout waits
// without limit. Returns 0, or the errno (EAGAIN, EINTR, ETIMEDOUT).
int futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
              const struct timespec* timeout) noexcept;
void futexWakeAll(std::atomic<std::uint32_t>& word) noexcept;

// Milliseconds since an arbitrary start, for bounded loops.
std::uint64_t monotonicMs() noexcept;

ThreadRecord* recordAt(TID tid) noexcept;

template <typename Visit>
void forEachLiving(Visit visit) {
  for (TID tid = 1; tid <= kMaxThreads; ++tid) {
    ThreadRecord* record = recordAt(tid);
    if ((record->life.load() & 1u) != 0) visit(*record);
  }
}

}  // namespace platform::detail
