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
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (!launch.workDir.empty() && chdir(launch.workDir.c_str()) != 0) _exit(126);
  if (!launch.path.empty()) setenv("PATH", launch.path.c_str(), 1);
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
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) continue;
    if (fds[0].revents != 0) drain(out[0], outcome.out, outOpen);
    if (fds[1].revents != 0) drain(err[0], outcome.err, errOpen);
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

}  // namespace e2e
