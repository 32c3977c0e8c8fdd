// Test main: own namespace per test process tree, and child dispatch.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "child.h"
#include "gtest/gtest.h"

namespace testing_support {
namespace {

// Serves one binary in two roles: a normal start runs the tests, while a start with the child flag
// runs one registered body and returns its result as the exit code. KARVO_CHILD fills the registry
// during static initialisation, before main looks a name up. ChildProcess owns a forked pid until
// it is reaped, by wait or by the destructor. The namespace travels in the environment, so it must
// be set before a test starts a child.
constexpr const char* kChildFlag = "--karvo-child";

// A static inside the function is built on first use, so registrations from other source files
// work whatever order their statics are initialised in.
std::map<std::string, ChildBody>& children() {
  static std::map<std::string, ChildBody> registry;
  return registry;
}

// Removes every shared-memory object whose name starts with the namespace's.
void removeNamespace(const std::string& name) {
  // Needs a name that is not empty, since substr(1) throws on an empty one.
  const std::string prefix = name.substr(1);  // "/x" lives as /dev/shm/x
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
}

}  // namespace

// The result only lets KARVO_CHILD call this as a static's initialiser; registering a name again
// replaces the earlier body.
bool registerChild(const char* name, ChildBody body) {
  children()[name] = body;
  return true;
}

std::string testNamespace() {
  const char* name = std::getenv("NLOS2_NAMESPACE");
  return name != nullptr ? name : "";
}

static pid_t forkExec(const std::vector<std::string>& argv, const std::string& workDir) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent. As in a shell, 126
    // and 127 mark a failed start.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

ChildProcess ChildProcess::spawn(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/proc/self/exe", kChildFlag, name};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess(forkExec(argv, ""));
}

ChildProcess ChildProcess::forkRunning(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return ChildProcess(pid);
}

ChildProcess ChildProcess::exec(const std::vector<std::string>& argv, const std::string& workDir) {
  return ChildProcess(forkExec(argv, workDir));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
  // Makes the moved-from object's destructor leave the child alone.
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, and kill with -1, the result of a failed
  // fork, would signal every process it may.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ChildProcess::kill(int signal) {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

// Polls every 2 ms and keeps the result, so later calls return the same value. Exit code 3 gives
// 3; death by SIGKILL gives 128 + 9 = 137.
int ChildProcess::wait(int timeoutMs) {
  if (reaped_) return status_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int raw = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      reaped_ = true;
      status_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

bool waitUntilStopped(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    char text[512] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    // The process name in parentheses may itself hold spaces or parentheses, so the state letter
    // is looked for after the last one, as in "42 (a) b) T".
    const char* end = got > 0 ? std::strrchr(text, ')') : nullptr;
    if (end != nullptr && end[1] == ' ' && end[2] == 'T') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace testing_support

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], testing_support::kChildFlag) == 0) {
    const auto found = testing_support::children().find(argv[2]);
    // 125 keeps an unknown child name apart from forkExec's 126 and 127.
    if (found == testing_support::children().end()) return 125;
    return found->second(std::vector<std::string>(argv + 3, argv + argc));
  }
  // Each test process tree gets its own namespace, removed at the end.
  bool ownNamespace = false;
  // A namespace already set belongs to whoever set it, so it is used but not removed at the end.
  if (std::getenv("NLOS2_NAMESPACE") == nullptr) {
    const std::string name = "/nlos2-test-" + std::to_string(getpid());
    setenv("NLOS2_NAMESPACE", name.c_str(), 1);
    ownNamespace = true;
  }
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (ownNamespace) testing_support::removeNamespace(testing_support::testNamespace());
  return result;
}
