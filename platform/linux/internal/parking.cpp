// Parking threads with signals: the park and wake handlers and the start gate.
#include "internal/parking.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace platform::detail {
namespace {

// Above the real-time signals that the C library and sanitizers reserve.
int parkSignal() noexcept { return SIGRTMIN + 6; }
int wakeSignal() noexcept { return SIGRTMIN + 7; }

constexpr std::size_t kMaxParked = 2 * std::size_t{kMaxThreads};

std::atomic<std::uint32_t> wakeWord{0};      // bumped whenever a hold may have ended
std::atomic<std::uint32_t> parkedChange{0};  // bumped whenever a thread parks
std::array<std::atomic<pid_t>, kMaxParked> parkedThreads{};
std::atomic<pid_t> critOwner{0};

pid_t ownKernelTid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

void noteParked(pid_t self, bool parked) noexcept {
  for (auto& slot : parkedThreads) {
    pid_t expected = parked ? 0 : self;
    if (slot.compare_exchange_strong(expected, parked ? self : 0)) break;
  }
  parkedChange.fetch_add(1);
  futexWakeAll(parkedChange);
}

bool heldByCritSec(pid_t self) noexcept {
  const pid_t owner = critOwner.load();
  return owner != 0 && owner != self;
}

bool held(const ThreadRecord* self, pid_t selfTid) noexcept {
  const bool suspended = self != nullptr && self->ours && self->suspendRequested.load() != 0;
  return suspended || heldByCritSec(selfTid);
}

// Parks until nothing holds the caller; with `killable`, also leaves when a
// kill is requested (and takes it). Returns false when it took a kill.
bool parkWhileHeld(ThreadRecord* self, bool killable) noexcept {
  const pid_t selfTid = ownKernelTid();
  bool parked = false;
  bool killed = false;
  for (;;) {
    const std::uint32_t seen = wakeWord.load();
    if (killable && self != nullptr) {
      std::uint32_t requested = kKillRequested;
      if (self->kill.compare_exchange_strong(requested, kKillTaken)) {
        killed = true;
        break;
      }
    }
    if (!held(self, selfTid)) break;
    if (!parked) {
      parked = true;
      noteParked(selfTid, true);
    }
    // Stored on every round: a park nested in this one (the park signal
    // landing at the start gate) clears it as it leaves.
    if (self != nullptr) self->parked.store(1);
    futexWait(wakeWord, seen, nullptr);
  }
  if (parked) {
    if (self != nullptr) self->parked.store(0);
    noteParked(selfTid, false);
  }
  return !killed;
}

void onPark(int) {
  const int savedErrno = errno;
  parkWhileHeld(currentThreadIfKnown(), false);
  errno = savedErrno;
}

// Nothing to do: the signal exists to make a blocking call return EINTR.
void onWake(int) {}

void install(int signal, void (*handler)(int), int flags) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

bool send(pid_t kernelTid, int signal) noexcept {
  if (kernelTid == 0) return false;
  return syscall(SYS_tgkill, getpid(), kernelTid, signal) == 0;
}

}  // namespace

void ensureSignals() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // Parked threads resume their interrupted calls where the kernel allows;
    // the wake signal must interrupt, so it has no SA_RESTART.
    install(parkSignal(), onPark, SA_RESTART);
    install(wakeSignal(), onWake, 0);
  });
}

int parkSignalNumber() noexcept { return parkSignal(); }

bool sendPark(pid_t kernelTid) noexcept { return send(kernelTid, parkSignal()); }
bool sendWake(pid_t kernelTid) noexcept { return send(kernelTid, wakeSignal()); }

void wakeParked() noexcept {
  wakeWord.fetch_add(1);
  futexWakeAll(wakeWord);
}

bool passStartGate(ThreadRecord& self) noexcept { return parkWhileHeld(&self, true); }

bool isParked(pid_t kernelTid) noexcept {
  for (const auto& slot : parkedThreads) {
    if (slot.load() == kernelTid) return true;
  }
  return false;
}

std::uint32_t parkedChangeCount() noexcept { return parkedChange.load(); }

void waitParkedChange(std::uint32_t seen, unsigned timeoutMs) noexcept {
  const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                         static_cast<long>(timeoutMs % 1000) * 1000000L};
  futexWait(parkedChange, seen, &timeout);
}

pid_t critSecOwner() noexcept { return critOwner.load(); }

void setCritSecOwner(pid_t owner) noexcept {
  critOwner.store(owner);
  if (owner == 0) wakeParked();
}

}  // namespace platform::detail
