// Parking threads with signals (internal to platform/).
//
// A parked thread sits in the park signal's handler (or, before it first
// runs, at its start gate) on a futex until nothing holds it any more: it
// is suspended or another thread owns the critical section. The wake signal
// has no handler work at all: it only makes a blocking system call return
// EINTR so that a kill point can run.
#pragma once

#include <sys/types.h>

#include "internal/thread_table.h"

namespace platform::detail {

// Installs both handlers once; every call that signals threads calls it first.
void ensureSignals() noexcept;

// The park signal's number.
int parkSignalNumber() noexcept;

// Sends the park or the wake signal to a thread; false when it is gone.
bool sendPark(pid_t kernelTid) noexcept;
bool sendWake(pid_t kernelTid) noexcept;

// Makes every parked thread look again at what holds it.
void wakeParked() noexcept;

// At a new thread's start: waits while it is suspended or held by the
// critical section. False when a kill arrived first (the thread must end).
bool passStartGate(ThreadRecord& self) noexcept;

// True while the thread of kernelTid sits parked.
bool isParked(pid_t kernelTid) noexcept;

// Waits up to timeoutMs for the parked set to change; for the waiting side of
// suspend and the critical section.
void waitParkedChange(std::uint32_t seen, unsigned timeoutMs) noexcept;
std::uint32_t parkedChangeCount() noexcept;

// Critical section state: the kernel id of its owner, 0 when free.
pid_t critSecOwner() noexcept;
void setCritSecOwner(pid_t owner) noexcept;

}  // namespace platform::detail
