// One piece of blocking work (reading a file that may stall, looking up
// host names) on a thread of its own, so that the thread that started it
// stays free to answer signals and may end the process at any moment.
//
// The work runs with the signal mask and the credentials of the thread that
// started it. It must own what it touches, or the starter must not free it
// before the work was collected: an Errand destroyed while its work still
// runs leaves it to finish on its own, and its thread then frees itself.
#pragma once

#include <functional>
#include <memory>

#include "platform/export.h"

NLOS2_API_BEGIN

namespace platform {

class Errand {
 public:
  Errand() = default;
  ~Errand();
  Errand(const Errand&) = delete;
  Errand& operator=(const Errand&) = delete;

  // Starts work on a new thread. 0; EBUSY while an earlier work has not
  // been collected; or the errno of the failed start.
  int start(std::function<void()> work) noexcept;

  // True from start until the work has been collected.
  bool running() const noexcept { return state_ != nullptr; }

  // A descriptor that turns readable once the work has returned, to wait
  // on beside others (StopSignals::next); -1 when nothing runs.
  int readyDescriptor() const noexcept;

  // True once the work has returned: its thread is then joined, so that
  // everything the work wrote is visible to the caller, and a new work may
  // start. False while it still runs, and when nothing runs.
  bool collect() noexcept;

  struct State;  // shared with the thread; only the layer sees inside

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform

NLOS2_API_END
