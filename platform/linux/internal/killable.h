// Kill points inside the platform's own waits (internal to platform/).
//
// A thread may be killed only while it is inside a platform wait: sleep,
// semaphore waits, queue reads and socket waits. Each of those waits holds a
// KillableWait for the duration of its blocking system call and calls
// killPoint() before blocking and after every EINTR, so that a pending kill
// ends the thread there and nowhere else.
//
// While a KillableWait is held, DosKillThread interrupts the blocking call
// with a signal (EINTR) and repeats it until the thread is gone, so a kill
// that lands between killPoint() and the blocking call is not lost. The
// thread ends by unwinding its stack back to runKillable: destructors on it
// run, so a wait must not be called from a noexcept function on a killable
// thread.
#pragma once

namespace platform::detail {

struct ThreadRecord;

class KillableWait {
 public:
  KillableWait() noexcept;
  ~KillableWait();
  KillableWait(const KillableWait&) = delete;
  KillableWait& operator=(const KillableWait&) = delete;

 private:
  ThreadRecord* record_;  // null for threads that cannot be killed
};

// Runs the entry of a thread that DosCreateThread started. A kill taken at a
// kill point inside it unwinds the entry's frames and returns from here.
void runKillable(ThreadRecord& self);

// Leaves the calling thread when a kill is pending for it; returns otherwise.
void killPoint();

}  // namespace platform::detail
