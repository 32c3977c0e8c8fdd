// Kill points: where a killed thread leaves, and the unwind that takes it out.
//
// The unwind is the program's own, not pthread_exit: glibc runs that one with
// a libgcc_s it loads for the purpose, which a program carrying its unwinder
// statically cannot mix with its own, and which costs every process its
// pages. Here the frames between the kill point and the thread's start are
// unwound with whichever unwinder the program links, as a forced unwind:
// destructors run, catch (...) blocks run and must rethrow, noexcept frames
// end the process. At the thread's start the unwind stops and the start
// routine returns as on any other end.
#include "internal/killable.h"

#include <unistd.h>
#include <unwind.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/thread_table.h"

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef PLATFORM_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace platform::detail {

namespace {

// Where a killed thread's unwind ends: on the stack of runKillable.
struct KillExit {
  _Unwind_Exception exception;  // handed to the unwinder; never a C++ exception
  std::jmp_buf back;            // into runKillable
  std::uintptr_t startFrame;    // runKillable's frame; the unwind stops there
};

thread_local KillExit* killExit = nullptr;

// "OS2\0KILL": a class of its own, so that no catch clause but catch (...)
// takes the unwind.
constexpr _Unwind_Exception_Class kKillClass = 0x4F5332004B494C4CULL;

ThreadRecord* killableCaller() noexcept {
  ThreadRecord* self = currentThreadIfKnown();
  return self != nullptr && self->ours ? self : nullptr;
}

// Deleting the unwind's exception means a catch (...) ended without
// rethrowing: the thread would run on as killed, and its killer would
// return as if it had ended. Neither can be allowed.
void unwindSwallowed(_Unwind_Reason_Code, _Unwind_Exception*) {
  static constexpr char kMessage[] =
      "fatal: a thread's kill was caught by catch (...) and not rethrown\n";
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  std::abort();
}

// Called for every frame before its cleanups run: once the next frame is
// runKillable's (or beyond), every frame inside it has been unwound.
_Unwind_Reason_Code stopAtThreadStart(int, _Unwind_Action actions, _Unwind_Exception_Class,
                                      _Unwind_Exception*, _Unwind_Context* context,
                                      void* parameter) {
  auto* exit = static_cast<KillExit*>(parameter);
  if ((actions & _UA_END_OF_STACK) != 0 || _Unwind_GetCFA(context) > exit->startFrame) {
    std::longjmp(exit->back, 1);
  }
  return _URC_NO_REASON;
}

}  // namespace

KillableWait::KillableWait() noexcept : record_(killableCaller()) {
  if (record_ != nullptr) record_->waitDepth.fetch_add(1);
}

KillableWait::~KillableWait() {
  if (record_ != nullptr) record_->waitDepth.fetch_sub(1);
}

void runKillable(ThreadRecord& self) {
  KillExit exit{};
  exit.startFrame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  exit.exception.exception_class = kKillClass;
  exit.exception.exception_cleanup = unwindSwallowed;
  killExit = &exit;
  if (setjmp(exit.back) == 0) self.entry(self.param);
  killExit = nullptr;
}

void killPoint() {
  ThreadRecord* self = killableCaller();
  if (self == nullptr || self->kill.load(std::memory_order_relaxed) != kKillRequested) return;
  KillExit* const exit = killExit;
  if (exit == nullptr) return;  // not inside runKillable: nowhere to leave to
  std::uint32_t requested = kKillRequested;
  if (!self->kill.compare_exchange_strong(requested, kKillTaken)) return;
#ifdef PLATFORM_ADDRESS_SANITIZER
  // The frames below the cleanups about to run will never return: the
  // sanitizer must forget their poisoned slots, as it does for a throw.
  __asan_handle_no_return();
#endif
  // Returns only when no unwind could start (no unwind tables): there is no
  // sound way on from here.
  _Unwind_ForcedUnwind(&exit->exception, stopAtThreadStart, exit);
  std::abort();
}

}  // namespace platform::detail
