// The real karvo binary, copied into a temporary folder, started and ended:
// banner, prompt, the start line in karvo.log beside it, and its failures.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"
#include "monitor_network.h"

namespace {

using e2e::Launch;
using e2e::Outcome;

using e2e::kStartLine;

// The trailing space counts: with the newline this is 16 characters, the length that
// EnterEndsARunThatLeftItsStartLine cuts from the front of stdout before comparing.
constexpr const char* kBanner = "--- KARVO v0.9 \n";
constexpr const char* kPrompt = "press Enter to exit...\n";

// Gives each test a folder of its own holding the binary but no host list: a test writes the list
// it needs through hostList, and one that writes none exercises the missing list. The log is read
// back from the same folder, so what one test leaves there cannot reach another.
class KarvoStartup : public testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies can rely on
  // raw sockets and on the copied binary.
  void SetUp() override {
    if (!e2e::rawSocketsPermitted()) {
      GTEST_SKIP() << e2e::kNoRawSockets;
    }
    ASSERT_FALSE(folder_.path().empty());
    // A copy, not a link: the executable's real folder decides where its files are.
    std::filesystem::copy_file(e2e::karvoBinary(), binary());
  }

  std::string binary() const { return folder_.file("karvo"); }
  std::string log() const { return e2e::readFile(folder_.file("karvo.log")); }
  void hostList(const std::string& content) const {
    e2e::writeFile(folder_.file("karvo.ini"), content);
  }
  Outcome run(const std::string& input = "\n") const {
    // Interval 1: the sender's sleep ends well within the 3 s stop limit, so
    // a stop never needs a kill (and its console report).
    return e2e::runProcess(Launch{{binary(), "1"}, folder_.path(), "", input});
  }
  // The whole line has to match, so a start line glued to the remains of another line is not
  // counted.
  static int startLines(const std::string& text) {
    int count = 0;
    for (const auto& line : e2e::lines(text)) count += std::regex_match(line, kStartLine) ? 1 : 0;
    return count;
  }

  e2e::TempDir folder_;
};

TEST_F(KarvoStartup, EnterEndsARunThatLeftItsStartLine) {
  hostList("127.0.0.1\nlocalhost\n");
  const Outcome outcome = run("\n");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out.substr(0, 16), kBanner);
  EXPECT_NE(outcome.out.find(kPrompt), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  // Only the first line is checked, since host events may follow it before Enter ends the run.
  const auto logLines = e2e::lines(log());
  ASSERT_FALSE(logLines.empty());
  EXPECT_TRUE(std::regex_match(logLines.front(), kStartLine)) << logLines.front();
}

TEST_F(KarvoStartup, EndOfInputEndsTheRunToo) {
  hostList("127.0.0.1\n");
  const Outcome outcome = run("");
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(startLines(log()), 1);
}

// The second run has to append: if it truncated the log when opening it, the count would be 1.
TEST_F(KarvoStartup, TwoRunsLeaveTwoStartLines) {
  hostList("127.0.0.1\n");
  ASSERT_EQ(run().exitCode, 0);
  ASSERT_EQ(run().exitCode, 0);
  EXPECT_EQ(startLines(log()), 2);
}

TEST_F(KarvoStartup, EmptyListFailsWith3000AndLeavesTheLogEmpty) {
  hostList("; nothing to watch\n\n   \n");
  const Outcome outcome = run();
  // An exit status keeps only the low 8 bits, so 3000 arrives as 3000 - 11 * 256 = 184.
  EXPECT_EQ(outcome.exitCode, 3000 & 0xFF);
  // The exact match also shows that the prompt was never printed: karvo gives up between banner
  // and prompt.
  EXPECT_EQ(outcome.out, kBanner);
  EXPECT_EQ(outcome.err, "KARVO.INI - empty?\n");
  EXPECT_TRUE(std::filesystem::exists(folder_.file("karvo.log"))) << "created all the same";
  EXPECT_EQ(log(), "");
}

TEST_F(KarvoStartup, MissingHostListFailsWithErrnoAndNamesThePathTried) {
  const Outcome outcome = run();
  EXPECT_EQ(outcome.exitCode, ENOENT);
  EXPECT_EQ(outcome.err, "Can't open KARVO.INI: No such file or directory\nkarvo: tried " +
                             folder_.file("karvo.ini") + "\n");
  // No log means that the host list is opened first. An empty list, by contrast, is noticed only
  // once the log exists.
  EXPECT_FALSE(std::filesystem::exists(folder_.file("karvo.log")));
}

TEST_F(KarvoStartup, UnreadableLogFailsWithErrno) {
  hostList("127.0.0.1\n");
  // A directory refuses to be opened for writing even by root, so this failure does not depend on
  // the user running the test, as removed write permission would.
  std::filesystem::create_directory(folder_.file("karvo.log"));  // cannot be opened to append
  const Outcome outcome = run();
  EXPECT_EQ(outcome.exitCode, EISDIR);
  EXPECT_EQ(outcome.err, "Can't open KARVO.LOG: Is a directory\nkarvo: tried " +
                             folder_.file("karvo.log") + "\n");
}

TEST_F(KarvoStartup, InvalidLinesAreNamedAndSkippedWithTheirLineAndReason) {
  hostList("255.255.255.255\n ;127.0.0.1\n127.0.0.1\n");
  const Outcome outcome = run();
  EXPECT_EQ(outcome.exitCode, 0);
  // The resolver's reason for the name depends on the machine's name service.
  const std::string list = folder_.file("karvo.ini");
  // The pattern must cover all of stderr, so a complaint about the valid third line, or any
  // further report, fails the test.
  EXPECT_TRUE(
      std::regex_match(outcome.err, std::regex("Invalid address for 255\\.255\\.255\\.255\n"
                                               "karvo: " +
                                               list +
                                               " line 1: not an address that can be watched\n"
                                               "Invalid address for ;127\\.0\\.0\\.1\n"
                                               "karvo: " +
                                               list + " line 2: [A-Za-z ]+\n")))
      << outcome.err;
  EXPECT_EQ(startLines(log()), 1);
}

// True when this system lets group gid open ICMP datagram sockets.
bool datagramSocketsAllowed(unsigned long gid) {
  // These starting values form an empty range, so if the file cannot be opened the answer is false
  // for every group. A file holding "1 0" gives the same answer, while "0 2147483647" admits
  // 65534.
  unsigned long low = 1;
  unsigned long high = 0;
  std::ifstream("/proc/sys/net/ipv4/ping_group_range") >> low >> high;
  return low <= gid && gid <= high;
}

TEST_F(KarvoStartup, WithoutRawSocketRightsItNamesTheSocketErrorAndTheWayToTheRight) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start karvo as an unprivileged user";
  // With datagram sockets open to this group karvo would have another way to ping, and the refusal
  // expected below would not come.
  if (datagramSocketsAllowed(65534)) {
    GTEST_SKIP() << "ICMP datagram sockets are open to nobody here (the namespace test of "
                    "Ipv6Network shows the refusal)";
  }
  hostList("127.0.0.1\n");
  // The other user needs execute permission on the folder to reach the binary inside it; without
  // it the launch would fail before karvo could report anything.
  std::filesystem::permissions(
      folder_.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);
  Launch launch{{binary()}, folder_.path(), "", "\n"};
  launch.uid = 65534;
  const Outcome outcome = e2e::runProcess(launch);
  EXPECT_EQ(outcome.err,
            "socket: Operation not permitted\n"
            "karvo: needs CAP_NET_RAW: run as root, or: sudo setcap cap_net_raw+ep " +
                binary() +
                ", or allow ICMP datagram sockets: sudo sysctl -w "
                "net.ipv4.ping_group_range=\"0 2147483647\"\n");
  // EPERM is 1 on Linux, so the status is 10001 - 39 * 256 = 17.
  EXPECT_EQ(outcome.exitCode, (10000 + EPERM) & 0xFF);
  // The socket is tried before the log is opened, so a refused start leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(folder_.file("karvo.log")));
}

// Capability sets of every thread of pid that are not empty, as /proc shows them.
std::string heldCapabilities(pid_t pid) {
  std::string held;
  // With an error code, a process that has already gone yields no threads instead of an exception.
  // The result is then empty too, so it proves something only together with the caller's check
  // that karvo was watching.
  std::error_code ignored;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const bool set = line.rfind("CapEff:", 0) == 0 || line.rfind("CapPrm:", 0) == 0 ||
                       line.rfind("CapInh:", 0) == 0 || line.rfind("CapAmb:", 0) == 0;
      // Position 7 is just past the label, such as "CapEff:". Whatever is left besides tabs,
      // blanks and zeros is a set bit: 0000000000002000, CAP_NET_RAW alone, is reported, and
      // sixteen zeros are not.
      if (set && line.find_first_not_of("\t 0", 7) != std::string::npos) {
        held += task.path().filename().string() + " " + line + "\n";
      }
    }
  }
  return held;
}

// sudo karvo in a user's own folder: root opens files there only through its
// file capabilities, which it must keep until both files are open.
TEST_F(KarvoStartup, RootOpensItsFilesInAUsersClosedFolderThenHoldsNoCapability) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  constexpr uid_t kUser = 65534;
  hostList("127.0.0.1\n");
  namespace fs = std::filesystem;
  // Once folder and list belong to the other user and the modes below shut out everyone else, root
  // is neither owner nor admitted, and only its capability to override file permissions lets karvo
  // in.
  ASSERT_EQ(::chown(folder_.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(folder_.file("karvo.ini").c_str(), kUser, kUser), 0);
  fs::permissions(folder_.file("karvo.ini"), fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(folder_.path(), fs::perms::owner_all);

  // Started in the background rather than through run(), because the capabilities must be read
  // while karvo is still alive.
  e2e::MonitorProcess monitor(folder_.path(), {"1"});
  const bool watching = e2e::waitForLog(folder_.path(), "appear on", 1, 10000);
  // Taken after the appear line, when both files are open and monitoring has begun; an earlier
  // look could catch capabilities that karvo still needs. The assertions wait until the process
  // has ended, so a failed one shows its complete stderr.
  const std::string held = heldCapabilities(monitor.pid());
  std::chrono::milliseconds took{0};
  const int code = monitor.pressEnterAndWait(8000, took);
  const std::string err = e2e::readFile(folder_.file("karvo.err"));
  ASSERT_TRUE(watching) << "karvo did not watch; it said: " << err;
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(held, "") << "capabilities still held while monitoring";
  EXPECT_EQ(startLines(log()), 1);
}

TEST_F(KarvoStartup, StartedThroughPathFromAnotherFolder) {
  hostList("localhost\n");
  const e2e::TempDir elsewhere;
  // The program is named without a path and started in another folder, so neither the working
  // directory nor the name it was called by leads to its files. The start line must still land
  // beside the binary, and nothing in the folder it was started from.
  const Outcome outcome =
      e2e::runProcess(Launch{{"karvo"}, elsewhere.path(), folder_.path() + ":/usr/bin:/bin", "\n"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(startLines(log()), 1);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("karvo.log")));
}

}  // namespace
