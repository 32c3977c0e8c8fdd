// The real karvo as a service that starts before a name resolves: the host
// is named on the console with its line and the resolver's reason, looked up
// again, and watched once its name resolves. The name lives in a private
// /etc/hosts, in a mount and network namespace of the test's own, that the
// test edits while karvo runs.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"

namespace {

namespace fs = std::filesystem;

TEST(KarvoService, AHostWhoseNameResolvesLaterJoinsTheWatch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network and a mount namespace";
  if (!e2e::rawSocketsPermitted()) GTEST_SKIP() << e2e::kNoRawSockets;
  const e2e::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  fs::copy_file(e2e::karvoBinary(), folder.file("karvo"));
  const std::string list = folder.file("karvo.ini");
  e2e::writeFile(list, "late-host.example\n127.0.0.1\n");
  e2e::writeFile(folder.file("hosts"), "127.0.0.1 localhost\n");
  // No name server in there: a name is in the private hosts file or nowhere.
  e2e::writeFile(folder.file("resolv.conf"), "options timeout:1 attempts:1\n");
  // exec keeps karvo's pid: the signals go to karvo itself.
  e2e::Running karvo({{"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
                       "ip link set lo up && mount --bind \"$1\" /etc/hosts && "
                       "mount --bind \"$2\" /etc/resolv.conf || exit 125\n"
                       "shift 2; exec \"$@\"",
                       "sh", folder.file("hosts"), folder.file("resolv.conf"), folder.file("karvo"),
                       "--service", "1"},
                      folder.path()});
  ASSERT_TRUE(e2e::eventually([&] { return karvo.err().find("watching") != std::string::npos; }))
      << karvo.err();
  EXPECT_TRUE(
      std::regex_match(karvo.err(), std::regex("Invalid address for late-host\\.example\n"
                                               "karvo: " +
                                               list +
                                               " line 1: [A-Za-z ]+; looked up again every 60 s\n"
                                               "karvo: watching 1 hosts, log " +
                                               folder.file("karvo.log") + "\n")))
      << karvo.err();

  // Appended in place: the bound /etc/hosts is this very file.
  std::ofstream(folder.file("hosts"), std::ios::app) << "127.0.0.3 late-host.example\n";
  karvo.signal(SIGHUP);  // looks up at once rather than within the minute
  ASSERT_TRUE(e2e::eventually([&] {
    return e2e::contains(folder.file("karvo.log"), "late-host.example     appear on");
  })) << karvo.err();
  EXPECT_NE(karvo.err().find("karvo: now watching late-host.example (" + list + " line 1)\n"),
            std::string::npos)
      << karvo.err();
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
}

}  // namespace
