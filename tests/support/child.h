// Cross-process tests: a test re-runs its own binary as a named child.
//
//   KARVO_CHILD(postNamedEvent) { ...; return 0; }   // body of the child
//   ChildProcess child = ChildProcess::spawn("postNamedEvent", {"arg"});
//   EXPECT_EQ(child.wait(5000), 0);
//
// Children inherit the environment, so they share the parent's system
// namespace (NLOS2_NAMESPACE, set per test process by the test main).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

using ChildBody = int (*)(const std::vector<std::string>& args);

// Registers a child body under a name; used by KARVO_CHILD.
bool registerChild(const char* name, ChildBody body);

class ChildProcess {
 public:
  // Starts this binary again running the named child body with args.
  static ChildProcess spawn(const std::string& name, const std::vector<std::string>& args = {});
  // Forks without exec: body runs in the child, which ends with its result.
  // For what a child inherits through fork.
  static ChildProcess forkRunning(const std::function<int()>& body);
  // Starts any program (argv[0] is the path); optional working directory.
  static ChildProcess exec(const std::vector<std::string>& argv, const std::string& workDir = "");

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Exit code, 128 + signal for a killed child, or -1 when it did not end
  // within timeoutMs (it is then killed).
  int wait(int timeoutMs);
  void kill(int signal);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
};

// Waits until the process has stopped (a child that raised SIGSTOP where a
// test wants to kill it). False when it did not stop within timeoutMs.
bool waitUntilStopped(pid_t pid, int timeoutMs);

// The namespace name of this test process tree.
std::string testNamespace();

}  // namespace testing_support

#define KARVO_CHILD(name)                                             \
  static int karvoChild_##name(const std::vector<std::string>& args); \
  static const bool karvoChildRegistered_##name =                     \
      ::testing_support::registerChild(#name, karvoChild_##name);     \
  static int karvoChild_##name([[maybe_unused]] const std::vector<std::string>& args)
