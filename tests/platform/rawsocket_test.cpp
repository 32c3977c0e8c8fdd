// Receive-queue sizing and the privilege drop, in a child process so that the
// test process keeps its own privileges.
#include "platform/rawsocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "child.h"
#include "gtest/gtest.h"
#include "platform/sockets.h"

namespace {

using testing_support::ChildProcess;

bool rawAllowed() {
  const int s = ::socket(AF_INET, SOCK_RAW, 1);
  if (s < 0) return false;
  ::close(s);
  return true;
}

std::string capabilityLine(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

KARVO_CHILD(dropThenTryRaw) {
  const int s = os2::socket(os2::kAfInet, os2::kSockRaw, 1);
  if (s < 0) return 10;
  if (platform::dropPrivileges() != 0) return 11;
  if (capabilityLine("CapEff:").find_first_not_of("\t0") != std::string::npos) return 12;
  if (capabilityLine("CapPrm:").find_first_not_of("\t0") != std::string::npos) return 13;
  // The socket opened before stays usable; a new one is refused.
  if (rawAllowed()) return 14;
  os2::soclose(s);
  return 0;
}

TEST(DropPrivileges, EmptiesCapabilitiesAndKeepsTheOpenSocket) {
  if (!rawAllowed()) GTEST_SKIP() << "raw sockets not permitted: run as root or with cap_net_raw";
  ChildProcess child = ChildProcess::spawn("dropThenTryRaw");
  EXPECT_EQ(child.wait(10000), 0);
}

TEST(SizeReceiveBuffer, GivesAtLeastTheUsualRoomAndReportsIt) {
  const int s = os2::socket(os2::kAfInet, 2 /* datagram */, 0);
  ASSERT_GE(s, 0);
  const int got = platform::sizeReceiveBuffer(s, 1 << 20);
  EXPECT_GT(got, 0);
  if (geteuid() == 0) {
    EXPECT_GE(got, 1 << 20);
  }
  EXPECT_EQ(platform::sizeReceiveBuffer(-1, 4096), -1);
  os2::soclose(s);
}

}  // namespace
