// A lock in shared memory that belongs to a process (internal to platform/).
//
// Its word names the holding process by id and start time, so a waiter that
// finds that process gone takes the lock over and tells its caller, who
// repairs what the holder left half-done. Any bit pattern is a state the
// lock can leave: one written by something else names a process that does
// not exist, or nobody, and is taken over after one slice. Shared memory
// that was rewritten can therefore neither abort a process through its lock
// (as glibc does on a rewritten robust mutex) nor hang it for good.
//
// Threads of one process exclude each other too: the word is taken, never
// compared with the caller. The lock is never held across a wait that a kill
// can end, nor by a thread that may end while its process goes on.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::detail {

struct SharedLock {
  std::atomic<std::uint64_t> holder{0};  // 0 free, else pid << 32 | low half of start time
  std::atomic<std::uint32_t> wakes{0};   // futex word, moved by a release someone waits for
  // Waiting threads. One that died leaves it too high, which only costs a
  // release a wake-up call.
  std::atomic<std::uint32_t> waiters{0};
};
static_assert(sizeof(SharedLock) == 16);

// Takes the lock; true when it was taken over from a holder whose process
// had ended.
bool lockShared(SharedLock& lock) noexcept;
void unlockShared(SharedLock& lock) noexcept;

// Holds a SharedLock for a scope.
class SharedLockHold {
 public:
  explicit SharedLockHold(SharedLock& lock) noexcept : lock_(lock), tookOver_(lockShared(lock)) {}
  ~SharedLockHold() { unlockShared(lock_); }
  SharedLockHold(const SharedLockHold&) = delete;
  SharedLockHold& operator=(const SharedLockHold&) = delete;
  // Whether the last holder died holding it.
  bool tookOver() const noexcept { return tookOver_; }

 private:
  SharedLock& lock_;
  bool tookOver_;
};

}  // namespace platform::detail
