// The monitor object taken down while its workers still run, as after an
// init that failed once a worker had started.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "child.h"
#include "gtest/gtest.h"
#include "karvo.h"
#include "platform/dosprocess.h"
#include "platform/sockets.h"

namespace {

using testing_support::ChildProcess;

bool rawSocketsAllowed() {
  const int s = os2::socket(os2::kAfInet, os2::kSockRaw, 1);
  if (s < 0) return false;
  os2::soclose(s);
  return true;
}

}  // namespace

// init drops the process's privileges, so it runs in a child of its own.
KARVO_CHILD(destroyWithRunningWorkers) {
  std::string program = args.at(0) + "/karvo";
  {
    Karvo karvo;
    if (karvo.init(program.data(), 1, 2) != 0) return 2;
    // done() is not called: the workers are still running here.
  }
  // Long enough for the sender's next sweep over the table that is now gone.
  DosSleep(1500);
  return 0;
}

TEST(KarvoLifecycle, WorkersStillRunningEndBeforeTheHostTableGoes) {
  if (!rawSocketsAllowed()) GTEST_SKIP() << "needs root or CAP_NET_RAW for the raw ICMP socket";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("karvo-lifecycle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "karvo.ini") << "127.0.0.1\n";
  // Host records live until the process ends by design.
  setenv("LSAN_OPTIONS",
         "suppressions=" KARVO_SOURCE_DIR "/tests/e2e/lsan.supp:print_suppressions=0", 1);
  ChildProcess child = ChildProcess::spawn("destroyWithRunningWorkers", {dir.string()});
  EXPECT_EQ(child.wait(20000), 0);
  std::filesystem::remove_all(dir);
}
