// Programs started by a root process that has given up its capabilities:
// with the capability lock they gain none at exec, also where the lock's
// own right (CAP_SETPCAP) is missing; without it they regain all of root's.
// Each case runs in a child process, so this one keeps its privileges.
#include "platform/programs.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "child.h"
#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/rawsocket.h"

namespace {

using testing_support::ChildProcess;

bool dropSetpcap() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_SETPCAP);
  data[0].permitted &= ~(1u << CAP_SETPCAP);
  return syscall(SYS_capset, &header, data) == 0;
}

// args: the case, the program to run, the file for its output. Exits with
// the program's exit code.
KARVO_CHILD(runAfterLock) {
  if (args.size() != 3) return 10;
  if (args[0] == "withoutSetpcap" && !dropSetpcap()) return 11;
  if (args[0] != "unlocked" && platform::forbidCapabilityRegain() != 0) return 12;
  // As the monitor does before it runs anything: every capability goes.
  if (platform::dropPrivileges() != 0) return 16;
  const int out = ::open(args[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) return 13;
  platform::ChildProgram program;
  const char* const environment[] = {nullptr};
  if (program.start(args[1].c_str(), environment) != 0) return 14;
  for (int round = 0; round < 100 && !program.reap(); ++round) {
    const int fd = program.descriptor();
    platform::waitForReadable(&fd, 1, 100);
  }
  return program.running() ? 15 : program.exitCode();
}

struct LockCase {
  const char* name;
  bool gainsCapabilities;
};

using testing_support::PrintTo;

class CapabilityLock : public testing::TestWithParam<LockCase> {};

TEST_P(CapabilityLock, DecidesWhetherARootProgramGainsCapabilitiesAtExec) {
  if (geteuid() != 0) GTEST_SKIP() << "only a root process regains capabilities at exec";
  char folder[] = "/tmp/karvo-programs-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string script = std::string(folder) + "/show";
  const std::string output = std::string(folder) + "/out";
  std::ofstream(script) << "#!/bin/sh\nexec grep ^CapEff: /proc/self/status\n";
  chmod(script.c_str(), 0700);

  ChildProcess child = ChildProcess::spawn("runAfterLock", {GetParam().name, script, output});
  EXPECT_EQ(child.wait(10000), 0);
  std::stringstream shown;
  shown << std::ifstream(output).rdbuf();
  EXPECT_EQ(shown.str() != "CapEff:\t0000000000000000\n", GetParam().gainsCapabilities)
      << shown.str();
  std::remove(script.c_str());
  std::remove(output.c_str());
  rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Root, CapabilityLock,
                         testing::Values(LockCase{"unlocked", true}, LockCase{"locked", false},
                                         LockCase{"withoutSetpcap", false}),
                         [](const testing::TestParamInfo<LockCase>& row) {
                           return std::string(row.param.name);
                         });

TEST(ChildProgram, ReportsAFailedExecAndEndsAWholeGroup) {
  char folder[] = "/tmp/karvo-programs-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string noInterpreter = std::string(folder) + "/plain";
  std::ofstream(noInterpreter) << "echo a script without its interpreter line\n";
  chmod(noInterpreter.c_str(), 0700);
  const char* const environment[] = {nullptr};
  platform::ChildProgram program;
  EXPECT_EQ(program.start(noInterpreter.c_str(), environment), ENOEXEC);
  EXPECT_FALSE(program.running());

  // A program whose own child ignores SIGTERM: only the kill of the group
  // ends both, and both are gone when killAndReap returns.
  const std::string parent = std::string(folder) + "/parent";
  std::ofstream(parent) << "#!/bin/sh\n(trap '' TERM; exec sleep 60) &\nwait\n";
  chmod(parent.c_str(), 0700);
  ASSERT_EQ(program.start(parent.c_str(), environment), 0);
  const int group = program.pid();
  EXPECT_FALSE(program.reap());
  EXPECT_TRUE(program.killAndReap(5000));
  EXPECT_FALSE(program.running());
  EXPECT_EQ(program.exitCode(), 128 + SIGKILL);
  EXPECT_EQ(program.descriptor(), -1);
  // The sleep, an orphan now, may wait a moment for init to reap it.
  bool gone = false;
  for (int round = 0; round < 500 && !gone; ++round) {
    gone = ::kill(-group, 0) != 0;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "a process of the program's group outlived the kill";
  std::remove(noInterpreter.c_str());
  std::remove(parent.c_str());
  rmdir(folder);
}

}  // namespace
