/*
 * Starts programs as child processes with fork and exec and turns their output and ending into
 * values a test can check. runProcess does a whole run in one call: it feeds stdin, gathers both
 * output pipes and reaps the child under one deadline. Running keeps a child going in the
 * background with its stderr in a file, so that a test can signal it and read the text meanwhile;
 * alive() reaps it and stores the code that exitCode() reports. The rest are small helpers for
 * temporary folders, files, FIFOs and bounded waits.
 */
#include "karvo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Child side of the launch: wire the pipes, set the environment, exec.
[[noreturn]] void becomeChild(const Launch& launch, int in, int out, int err) {
  // dup2 leaves the copies without close-on-exec, so 0, 1 and 2 survive the exec while the
  // O_CLOEXEC originals vanish with it.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (!launch.workDir.empty() && chdir(launch.workDir.c_str()) != 0) _exit(126);
  if (!launch.path.empty()) setenv("PATH", launch.path.c_str(), 1);
  // Group first: once setuid has given up root, setgid would be refused.
  if (launch.uid != -1 && (setgid(static_cast<gid_t>(launch.uid)) != 0 ||
                           setuid(static_cast<uid_t>(launch.uid)) != 0)) {
    _exit(126);
  }
  // The sanitizer build would otherwise call the host records' intended
  // lifetime a leak.
  const std::string leakOptions =
      "suppressions=" KARVO_SOURCE_DIR "/tests/e2e/lsan.supp:print_suppressions=0";
  setenv("LSAN_OPTIONS", leakOptions.c_str(), 1);
  std::vector<char*> args;
  for (const auto& arg : launch.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// One read per call, made when poll reports the descriptor. End of file or a real error closes the
// stream; an interrupted read leaves it open for the next round.
void drain(int fd, std::string& into, bool& open) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

Outcome runProcess(const Launch& launch) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) becomeChild(launch, in[0], out[1], err[1]);
  // If the parent kept a write end of its own, the reads below would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is small: it fits the pipe, so writing it cannot block.
  if (!launch.input.empty()) {
    [[maybe_unused]] const ssize_t written = write(in[1], launch.input.data(), launch.input.size());
  }
  close(in[1]);

  Outcome outcome;
  bool outOpen = true, errOpen = true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(launch.timeoutMs);
  while ((outOpen || errOpen) && Clock::now() < deadline) {
    // poll skips a negative descriptor and reports no events for it, so a finished stream cannot
    // spin the loop.
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents != 0) drain(out[0], outcome.out, outOpen);
    if (fds[1].revents != 0) drain(err[0], outcome.err, errOpen);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  // Closed output does not mean the child has ended, so the same deadline goes on here. On timeout
  // exitCode keeps its -1 and the text read so far is still returned.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by signal 9 gives 128 + 9 = 137.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

std::string karvoBinary() {
  const char* chosen = std::getenv("KARVO_BINARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : KARVO_BINARY_DIR "/src/karvo";
}

bool rawSocketsPermitted() {
  const int s = socket(AF_INET, SOCK_RAW, 1);
  if (s < 0) return false;
  close(s);
  return true;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/karvo-e2e-XXXXXX";
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool fillFifo(const std::string& fifo) {
  const Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (writer.get() < 0) return false;
  // Large pieces first; a piece is refused whole when it does not fit.
  const std::string piece(256, '#');
  // With 600 bytes free, two pieces go in, the third is refused and 88 single bytes fill the rest.
  for (std::size_t size : {piece.size(), std::size_t{1}}) {
    for (int round = 0; round < 1 << 17 && ::write(writer.get(), piece.data(), size) > 0; ++round) {
    }
  }
  return true;
}

std::string drainFifo(int reader) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

bool someThreadIn(pid_t pid, long call) {
  std::error_code ignored;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    long number = -1;
    std::ifstream(task.path() / "syscall") >> number;
    if (number == call) return true;
  }
  return false;
}

bool contains(const std::string& path, const std::string& needle) {
  return readFile(path).find(needle) != std::string::npos;
}

// done() runs at least once, even with a limit of 0, and a condition met during the last sleep
// still counts.
bool eventually(const std::function<bool()>& done, int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

[[noreturn]] void becomeRunning(const Running::Start& start, int in) {
  // The child's pid becomes its group's id, which is why signal() can reach the whole group as
  // -pid_.
  if (start.ownGroup) setpgid(0, 0);
  const int input = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
  // Opened before the chdir below, so that a relative start.dir still resolves.
  const int out = start.stdoutFd >= 0
                      ? start.stdoutFd
                      : ::open((start.dir + "/karvo.out").c_str(), O_WRONLY | O_CREAT, 0600);
  const int err = ::open((start.dir + "/karvo.err").c_str(), O_WRONLY | O_CREAT, 0600);
  dup2(input, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (chdir(start.dir.c_str()) != 0) _exit(126);
  setenv("LSAN_OPTIONS",
         "suppressions=" KARVO_SOURCE_DIR "/tests/e2e/lsan.supp:print_suppressions=0", 1);
  std::vector<char*> argv;
  for (const auto& arg : start.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

Running::Running(const Start& start) : dir_(start.dir), group_(start.ownGroup) {
  int in[2] = {-1, -1};
  if (start.stdinPipe && pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) becomeRunning(start, in[0]);
  if (in[0] >= 0) ::close(in[0]);
  stdin_ = in[1];
}

Running::~Running() {
  if (stdin_ >= 0) ::close(stdin_);
  // Once alive() has reaped the child, its pid may belong to another process, so it must not be
  // signalled or waited for again.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Running::pressEnter() const { [[maybe_unused]] const auto n = ::write(stdin_, "\n", 1); }

void Running::signal(int number) const { ::kill(group_ ? -pid_ : pid_, number); }

bool Running::alive() {
  int status = 0;
  // waitpid can report an ending only once, hence the stored ended_ and code_.
  if (ended_ || waitpid(pid_, &status, WNOHANG) == 0) return !ended_;
  ended_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Running::exitCode(int limitMs) {
  return eventually([this] { return !alive(); }, limitMs) ? code_ : -1;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

}  // namespace e2e
