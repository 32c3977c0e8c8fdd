// An errand's thread: a plain pthread (not one of the thread table's, which
// the work needs none of) and an eventfd that tells its end.
#include "platform/errand.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

namespace platform {

struct Errand::State {
  std::function<void()> work;
  int ready = -1;
  std::atomic<bool> done{false};
  pthread_t thread{};

  ~State() {
    if (ready >= 0) ::close(ready);
  }
};

namespace {

void* runErrand(void* argument) {
  // The thread's own reference: the state outlives an Errand that let go.
  const std::unique_ptr<std::shared_ptr<Errand::State>> held(
      static_cast<std::shared_ptr<Errand::State>*>(argument));
  Errand::State& state = **held;
  state.work();
  state.work = nullptr;  // what the work captured goes with the thread
  state.done.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(state.ready, &one, sizeof one);
  return nullptr;
}

}  // namespace

Errand::~Errand() {
  if (state_ != nullptr && !collect()) pthread_detach(state_->thread);
}

int Errand::start(std::function<void()> work) noexcept {
  if (state_ != nullptr) return EBUSY;
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>();
    state->work = std::move(work);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  state->ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->ready < 0) return errno;
  auto* const threadsCopy = new (std::nothrow) std::shared_ptr<State>(state);
  if (threadsCopy == nullptr) return ENOMEM;
  if (const int error = pthread_create(&state->thread, nullptr, runErrand, threadsCopy);
      error != 0) {
    delete threadsCopy;
    return error;
  }
  state_ = std::move(state);
  return 0;
}

int Errand::readyDescriptor() const noexcept { return state_ != nullptr ? state_->ready : -1; }

bool Errand::collect() noexcept {
  if (state_ == nullptr || !state_->done.load(std::memory_order_acquire)) return false;
  pthread_join(state_->thread, nullptr);
  state_.reset();
  return true;
}

}  // namespace platform
