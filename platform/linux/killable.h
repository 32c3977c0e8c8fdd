// Kill points inside the platform's own waits (internal to platform/).
//
// A thread may be killed only while it is inside a platform wait: sleep,
// semaphore waits, queue reads and socket waits. Each of those waits holds a
// KillableWait for the duration of its blocking system call and calls
// killPoint() before blocking and after every EINTR, so that a pending kill
// ends the thread there and nowhere else.
#pragma once

namespace platform::detail {

class KillableWait {
 public:
  KillableWait() noexcept;
  ~KillableWait();
  KillableWait(const KillableWait&) = delete;
  KillableWait& operator=(const KillableWait&) = delete;
};

// Leaves the calling thread when a kill is pending for it; returns otherwise.
void killPoint();

}  // namespace platform::detail
