// Programs started with posix_spawn in a process group of their own, watched
// through a pidfd and reaped with waitpid.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/programs.h"

namespace platform {

int checkProgram(const char* path) noexcept {
  struct stat info {};
  if (::stat(path, &info) != 0) return errno;
  // access() says yes for a folder with search rights, and for any file at
  // all to root when one execute bit is set; only a regular file runs.
  if (!S_ISREG(info.st_mode)) return EACCES;
  return ::access(path, X_OK) == 0 ? 0 : errno;
}

namespace {

// What posix_spawn is told beyond the path and the environment. Each part
// is undone by its destructor, also when a later one fails.
class SpawnFileActions {
 public:
  SpawnFileActions() { error_ = posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Input from /dev/null, output to our standard error, and nothing else
  // open: the raw socket, the log and every other descriptor of ours stay
  // out of the program, whatever their close-on-exec flag says.
  int prepare() {
    if (error_ != 0) return error_;
    if (int error =
            posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        error != 0) {
      return error;
    }
    if (int error = posix_spawn_file_actions_adddup2(&actions_, STDERR_FILENO, STDOUT_FILENO);
        error != 0) {
      return error;
    }
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A process group of its own (ended as a whole; a Ctrl-C at the terminal
  // reaches us, and we decide); no signal blocked, none ignored: we hold
  // the stop signals and ignore SIGPIPE, which must not carry over.
  int prepare() {
    if (error_ != 0) return error_;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int error = posix_spawnattr_setpgroup(&attributes_, 0); error != 0) return error;
    if (int error = posix_spawnattr_setsigmask(&attributes_, &none); error != 0) return error;
    if (int error = posix_spawnattr_setsigdefault(&attributes_, &all); error != 0) return error;
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return posix_spawnattr_setflags(&attributes_, flags);
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_ = 0;
};

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProgram::~ChildProgram() {
  if (running()) killAndReap(1000);
  forget();
}

int ChildProgram::start(const char* path, const char* const* environment) noexcept {
  if (running()) return EBUSY;
  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (int error = actions.prepare(); error != 0) return error;
  if (int error = attributes.prepare(); error != 0) return error;
  char* const argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = 0;
  // posix_spawn's interface takes these without const; it changes nothing.
  const int error = posix_spawn(&pid, path, actions.get(), attributes.get(), argv,
                                const_cast<char* const*>(environment));
  if (error != 0) return error;
  pid_ = pid;
  exitCode_ = 0;
  // Unreaped, the child keeps its pid, so the descriptor is for this very
  // program. Without pidfds (before Linux 5.3) the caller polls reap().
  // (glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; hence the call.)
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by itself
  return 0;
}

bool ChildProgram::reap() noexcept {
  if (!running()) return true;
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return false;
  // ECHILD: someone else reaped it (SIGCHLD ignored); it has ended all the same.
  exitCode_ = reaped > 0 ? exitCodeOf(status) : -1;
  forget();
  return true;
}

namespace {

// The group's id is the program's pid, which stays ours until it is reaped,
// so the signal never reaches a stranger's group. A program that moved to a
// group of another id is signalled alone.
void signalGroup(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

}  // namespace

void ChildProgram::terminate() noexcept {
  if (running()) signalGroup(pid_, SIGTERM);
}

void ChildProgram::kill() noexcept {
  if (running()) signalGroup(pid_, SIGKILL);
}

bool ChildProgram::killAndReap(int limitMs) noexcept {
  kill();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  // Bounded: a program stuck in the kernel (a dead NFS server) may take a
  // while to die, and a stop must not wait for it.
  for (int round = 0; round < 1000; ++round) {
    if (reap()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int wait = static_cast<int>(left.count() < 10 ? left.count() : 10);
    if (pidfd_ >= 0) {
      waitForReadable(&pidfd_, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(static_cast<useconds_t>(wait) * 1000);
    }
  }
  return reap();
}

void ChildProgram::forget() noexcept {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
}

}  // namespace platform
