// Other programs run by a long-running process on its behalf: started
// without a shell and without waiting, watched through descriptors, ended by
// force when they overstay, and always reaped. Plus the doorbell that lets
// any thread wake the one thread that watches them.
#pragma once

#include "platform/export.h"

NLOS2_API_BEGIN

namespace platform {

// 0 when path names a regular file the caller may execute (as the real user
// sees it), else why not: ENOENT, EACCES, ENOTDIR, ... from the file
// system, or EACCES for a folder or a device.
int checkProgram(const char* path) noexcept;

// Makes sure no program started from now on gains a capability at exec
// just because it runs as root: a process that is root by any of its user
// ids locks the secure bits that stop the kernel granting root's
// capabilities at exec (and set-uid-root files giving them), or, where it
// may not set them (no CAP_SETPCAP), forbids every gain of privileges at
// exec instead; that form keeps a program to what its starter holds, so
// give up the capabilities (dropPrivileges) before starting any. A process
// that is nowhere root has nothing to lock: exec gives it no capability but
// the file's own. Call it while the process still holds its capabilities.
// 0, or -1 with errno set.
int forbidCapabilityRegain() noexcept;

// One program started by the caller. It runs in its own process group, so
// that ending it also ends what it started; it is watched through
// descriptor(), which turns readable when it ends.
class ChildProgram {
 public:
  ChildProgram() = default;
  // Kills a program still running and reaps it (waiting at most a moment).
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Starts the program at `path` (no search, no shell) with argv {path} and
  // exactly `environment` (a null-terminated list of "NAME=value"): its
  // standard input reads /dev/null, its standard output goes to the
  // caller's standard error, which it shares; it gets no other descriptor,
  // no blocked signal and every signal at its default action. Never waits
  // for it. 0, or the errno of the failed start (the exec's own error
  // included, such as ENOEXEC for a script without its "#!" line).
  int start(const char* path, const char* const* environment) noexcept;

  bool running() const noexcept { return pid_ > 0; }
  int pid() const noexcept { return pid_; }

  // Readable once the program has ended; -1 when none runs, or when the
  // system cannot give one (then poll reap() now and then).
  int descriptor() const noexcept { return pidfd_; }

  // When the program has ended: reaps it and gives true. Otherwise false.
  // Never waits.
  bool reap() noexcept;

  // How it ended, after reap gave true: its exit code, or 128 + the signal
  // that ended it.
  int exitCode() const noexcept { return exitCode_; }

  // Asks the program and its process group to end (SIGTERM), or ends them
  // (SIGKILL). Nothing when none runs.
  void terminate() noexcept;
  void kill() noexcept;

  // Kills the program and its group and reaps it, waiting at most limitMs
  // for it to go. True when it was reaped.
  bool killAndReap(int limitMs) noexcept;

 private:
  void forget() noexcept;

  int pid_ = 0;
  int pidfd_ = -1;
  int exitCode_ = 0;
};

// A counter that any thread rings without waiting and one thread waits on
// through descriptor().
class Doorbell {
 public:
  Doorbell() = default;
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // 0, or the errno of the failure.
  int open() noexcept;
  // Never waits; safe from any thread, also before open (then nothing).
  void ring() noexcept;
  // Takes back every ring so far.
  void answer() noexcept;
  int descriptor() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Waits until one of the `count` descriptors (negative ones are skipped) is
// readable, or timeoutMs passes (-1: no limit). True when one is readable.
bool waitForReadable(const int* descriptors, int count, int timeoutMs) noexcept;

}  // namespace platform

NLOS2_API_END
