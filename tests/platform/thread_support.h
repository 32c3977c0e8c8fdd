// Running lambdas on platform threads, and bounded waits for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/dosprocess.h"

namespace thread_testing {

// Owns the body until the thread has ended (the test waits or kills first).
struct Body {
  std::function<void()> run;
};

inline void runBody(std::uintptr_t param) { reinterpret_cast<Body*>(param)->run(); }

inline APIRET startThread(Body& body, TID& tid, ULONG flags = CREATE_READY, ULONG stack = 16384) {
  return DosCreateThread(&tid, runBody, reinterpret_cast<std::uintptr_t>(&body), flags, stack);
}

// Polls `done` until it holds or the limit passes; for observations where
// no handshake exists (a thread's end seen by the system).
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline APIRET waitFor(TID tid) { return DosWaitThread(&tid, DCWW_WAIT); }

// Sets its flag when destroyed; shows that a kill unwound the thread's stack.
struct SetOnExit {
  std::atomic<bool>& flag;
  ~SetOnExit() { flag.store(true); }
};

}  // namespace thread_testing
