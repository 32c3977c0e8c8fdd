// The real karvo binary run unattended: stopped by signals in every mode
// with a stop line at the end of its log, its log rotated under it, its
// files named by options, run as systemd starts it, and its log a pipe
// whose reader leaves or a disk that fills up.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"
#include "monitor_network.h"
#include "named_rows.h"

namespace {

namespace fs = std::filesystem;

using e2e::kHostLine;
using e2e::kStartLine;
using e2e::kStopLine;
constexpr const char* kLoopbackAppears = "127.0.0.1     appear on";
constexpr int kNobody = 65534;

// The one line a service says at start.
std::string watching(int hosts, const std::string& log) {
  return "karvo: watching " + std::to_string(hosts) + " hosts, log " + log + "\n";
}

using e2e::contains;
using e2e::eventually;
using e2e::Running;

// Every line of a log is a whole start, host or stop line.
void expectWholeLines(const std::string& text, const std::string& which) {
  ASSERT_TRUE(text.empty() || text.back() == '\n') << which << " ends in a cut line";
  for (const std::string& line : e2e::lines(text)) {
    EXPECT_TRUE(std::regex_match(line, kStartLine) || std::regex_match(line, kHostLine) ||
                std::regex_match(line, kStopLine))
        << which << " holds a line that is not whole: " << line;
  }
}

// Starts with one start line, ends with one stop line, whole lines between.
void expectOneWatchedRun(const std::string& log) {
  const auto lines = e2e::lines(log);
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_TRUE(std::regex_match(lines.front(), kStartLine)) << lines.front();
  EXPECT_TRUE(std::regex_match(lines.back(), kStopLine))
      << "the log does not end with a stop line:\n"
      << log;
  expectWholeLines(log, "the log");
}

// Shell lines that, in a fresh network namespace, bring loopback up and drop
// every other echo request to 127.0.0.1.
constexpr const char* kFlapping =
    "ip link set lo up || exit 125\n"
    "nft -f - <<'RULES' || exit 125\n"
    "table ip karvo {\n"
    "  chain in { type filter hook input priority 0;\n"
    "    ip daddr 127.0.0.1 icmp type echo-request numgen inc mod 2 == 0 drop; }\n"
    "}\n"
    "RULES\n";

// A folder holding a copy of the binary, with the host list and the log in
// folders of their own or beside it.
class KarvoUnattended : public testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::rawSocketsPermitted()) {
      GTEST_SKIP() << e2e::kNoRawSockets;
    }
    ASSERT_FALSE(folder_.path().empty());
    fs::copy_file(e2e::karvoBinary(), binary());
    e2e::writeFile(folder_.file("karvo.ini"), "127.0.0.1\n");
  }

  std::string binary() const { return folder_.file("karvo"); }
  std::string log() const { return folder_.file("karvo.log"); }

  Running::Start start(std::vector<std::string> args, bool stdinPipe = false) const {
    args.insert(args.begin(), binary());
    return {args, folder_.path(), stdinPipe};
  }

  // As start, in a network namespace of its own where every other echo
  // request to 127.0.0.1 is dropped: with interval 1 and timeout 1 the host
  // goes and comes back every two seconds, a line each second. The wrapper
  // execs karvo, so signals to the process reach karvo. Null when this
  // machine cannot make such a namespace.
  std::optional<Running::Start> startFlapping(std::vector<std::string> args) const {
    if (!e2e::privateNetworkUnavailable().empty()) return std::nullopt;
    Running::Start launch = start(std::move(args));
    std::vector<std::string> wrapper{"unshare", "--net"};
    if (geteuid() != 0) wrapper.insert(wrapper.begin() + 1, "--map-root-user");
    wrapper.insert(wrapper.end(), {"sh", "-c", std::string(kFlapping) + "exec \"$@\"", "sh"});
    launch.argv.insert(launch.argv.begin(), wrapper.begin(), wrapper.end());
    return launch;
  }

  e2e::TempDir folder_;
};

using testing_support::PrintTo;  // rows print as their names

enum class StopBy { Sigterm, Sigint, Enter };

struct StopRow {
  const char* name;
  bool service;
  StopBy stop;
};

class OrderlyStop : public KarvoUnattended, public testing::WithParamInterface<StopRow> {};

// The service rows also name their host list and log in other folders.
TEST_P(OrderlyStop, EndsWithExitZeroAndTheStopLineLast) {
  const StopRow& row = GetParam();
  e2e::TempDir config, logs;
  e2e::writeFile(config.file("hosts.ini"), "127.0.0.1\n");
  const std::string logPath = row.service ? logs.file("events.log") : log();
  std::vector<std::string> args{"1"};
  if (row.service) args = {"--service", "--config", config.file("hosts.ini"), "-l", logPath, "1"};
  Running karvo(start(args, !row.service));

  // Still watching when the reply comes in: with --service, standard input
  // at its end does not stop it.
  ASSERT_TRUE(eventually([&] { return contains(logPath, kLoopbackAppears); }))
      << "no appear line in " << logPath << "\n"
      << karvo.err();
  switch (row.stop) {
    case StopBy::Sigterm:
      karvo.signal(SIGTERM);
      break;
    case StopBy::Sigint:
      karvo.signal(SIGINT);
      break;
    case StopBy::Enter:
      karvo.pressEnter();
      break;
  }
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  EXPECT_EQ(karvo.err(), row.service ? watching(1, logPath) : "");
  expectOneWatchedRun(e2e::readFile(logPath));
  if (row.service) {
    EXPECT_FALSE(fs::exists(log())) << "a log was made beside the program";
    EXPECT_EQ(e2e::readFile(folder_.file("karvo.out")), "") << "a service prints nothing on stdout";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Karvo, OrderlyStop,
    testing::Values(StopRow{"ServiceWithInputAtItsEndUntilSigterm", true, StopBy::Sigterm},
                    StopRow{"ServiceUntilSigint", true, StopBy::Sigint},
                    StopRow{"PromptStoppedBySigterm", false, StopBy::Sigterm},
                    StopRow{"PromptStoppedBySigint", false, StopBy::Sigint},
                    StopRow{"PromptStoppedByEnter", false, StopBy::Enter}),
    [](const testing::TestParamInfo<StopRow>& row) { return std::string(row.param.name); });

// SIGTERM while the sender rests with ten seconds to go: the stop wakes it,
// so no worker is killed and nothing is reported.
TEST_F(KarvoUnattended, SigtermDuringALongRestEndsWithoutAKill) {
  Running karvo(start({"--service", "10", "60"}));
  ASSERT_TRUE(eventually([&] { return contains(log(), kLoopbackAppears); })) << karvo.err();
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  EXPECT_EQ(karvo.err().find("killing thread"), std::string::npos) << karvo.err();
  EXPECT_EQ(karvo.err().find("waitKill"), std::string::npos) << karvo.err();
  expectOneWatchedRun(e2e::readFile(log()));
}

TEST_F(KarvoUnattended, SighupAfterARenamePutsTheNextLineInANewLog) {
  const auto launch = startFlapping({"--service", "1", "1"});
  if (!launch) GTEST_SKIP() << e2e::privateNetworkUnavailable();
  Running karvo(*launch);
  ASSERT_TRUE(eventually([&] { return e2e::lines(e2e::readFile(log())).size() >= 3; }))
      << karvo.err();
  fs::rename(log(), log() + ".1");
  karvo.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return contains(log(), "host "); }))
      << "no event line in a new karvo.log\n"
      << karvo.err();
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  EXPECT_EQ(karvo.err(), watching(1, log()));

  const std::string rotated = e2e::readFile(log() + ".1");
  expectWholeLines(rotated, "the rotated log");
  EXPECT_TRUE(std::regex_search(rotated, kStartLine));
  EXPECT_FALSE(std::regex_search(rotated, kStopLine)) << "the stop line went to the old file";
  const std::string fresh = e2e::readFile(log());
  expectWholeLines(fresh, "the new log");
  ASSERT_FALSE(e2e::lines(fresh).empty());
  EXPECT_TRUE(std::regex_match(e2e::lines(fresh).back(), kStopLine)) << fresh;
}

// The shipped rotation run by the real logrotate while karvo watches, with a
// systemctl whose reload does what the unit's does (SIGHUP to karvo).
TEST_F(KarvoUnattended, TheShippedRotationMovesTheRunningServiceToANewLog) {
  if (e2e::runProcess({{"logrotate", "--version"}, "", "", ""}).exitCode != 0) {
    GTEST_SKIP() << "logrotate is not installed (package logrotate)";
  }
  const auto launch = startFlapping({"--service", "1", "1"});
  if (!launch) GTEST_SKIP() << e2e::privateNetworkUnavailable();
  Running karvo(*launch);
  ASSERT_TRUE(eventually([&] { return e2e::lines(e2e::readFile(log())).size() >= 3; }))
      << karvo.err();
  const e2e::TempDir bin;
  e2e::writeFile(bin.file("systemctl"),
                 "#!/bin/sh\ncase \"$1\" in\n  show) echo loaded ;;\n"
                 "  try-reload-or-restart) kill -HUP " +
                     std::to_string(karvo.pid()) + " ;;\nesac\n");
  fs::permissions(bin.file("systemctl"), fs::perms::owner_all);
  const std::string rotation = e2e::readFile(KARVO_SOURCE_DIR "/packaging/karvo.logrotate");
  e2e::writeFile(folder_.file("rotation.conf"),
                 std::regex_replace(rotation, std::regex("/var/log/karvo/"), folder_.path() + "/"));
  e2e::Launch rotate{{"logrotate", "--force", "--state", folder_.file("rotation.state"),
                      folder_.file("rotation.conf")},
                     "",
                     bin.path() + ":" + std::getenv("PATH"),
                     ""};
  const e2e::Outcome rotated = e2e::runProcess(rotate);
  ASSERT_EQ(rotated.exitCode, 0) << rotated.err;

  ASSERT_TRUE(eventually([&] { return contains(log(), "host "); }))
      << "no event line in the new karvo.log\n"
      << karvo.err();
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  const std::string old = e2e::readFile(log() + ".1");
  expectWholeLines(old, "the rotated log");
  EXPECT_FALSE(std::regex_search(old, kStopLine)) << "the stop line went to the rotated file";
  const std::string fresh = e2e::readFile(log());
  expectWholeLines(fresh, "the new log");
  ASSERT_FALSE(e2e::lines(fresh).empty());
  EXPECT_TRUE(std::regex_match(e2e::lines(fresh).back(), kStopLine)) << fresh;
}

// As the unit does it: an unprivileged user that holds only CAP_NET_RAW,
// ambient, no new privileges, and SIGTERM to the whole process group.
TEST_F(KarvoUnattended, RunsAsTheServiceUnitStartsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start karvo as another user";
  e2e::TempDir logs;
  fs::permissions(folder_.path(), fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add);
  fs::permissions(folder_.file("karvo.ini"), fs::perms::others_read, fs::perm_options::add);
  fs::permissions(logs.path(), fs::perms::all);
  const std::string id = std::to_string(kNobody);
  Running karvo(
      {{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=-all,+net_raw",
        "--ambient-caps=-all,+net_raw", "--bounding-set=-all,+net_raw", "--no-new-privs", binary(),
        "--service", "--config", folder_.file("karvo.ini"), "--log", logs.file("karvo.log"), "1"},
       folder_.path(),
       false,
       true});
  ASSERT_TRUE(eventually([&] { return contains(logs.file("karvo.log"), kLoopbackAppears); }))
      << karvo.err();

  // Capabilities are per thread: none of them may keep one while it watches.
  int threads = 0;
  for (const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(karvo.pid()) + "/task")) {
    const std::string status = e2e::readFile(task.path().string() + "/status");
    ++threads;
    EXPECT_NE(status.find("CapPrm:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("CapAmb:\t0000000000000000"), std::string::npos) << status;
  }
  EXPECT_GE(threads, 3) << "the main thread and both workers";

  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  EXPECT_EQ(karvo.err(), watching(1, logs.file("karvo.log")));
  expectOneWatchedRun(e2e::readFile(logs.file("karvo.log")));
}

TEST_F(KarvoUnattended, ALogPipeWhoseReaderLeavesLosesLinesButNotTheMonitor) {
  const auto launch = startFlapping({"--service", "1", "1"});
  if (!launch) GTEST_SKIP() << e2e::privateNetworkUnavailable();
  ASSERT_EQ(mkfifo(log().c_str(), 0600), 0);
  // Open before karvo, so that its open for writing does not wait.
  const int reader = ::open(log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Running karvo(*launch);
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    char buffer[512];
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got > 0) seen.append(buffer, static_cast<std::size_t>(got));
    return seen.find(kLoopbackAppears) != std::string::npos;
  })) << seen
      << karvo.err();
  ::close(reader);

  ASSERT_TRUE(eventually([&] {
    return karvo.err().find("log lines are being lost") != std::string::npos;
  })) << "no line was written after the reader left\n"
      << karvo.err();
  EXPECT_TRUE(karvo.alive()) << "the write into the broken pipe ended karvo";
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  EXPECT_EQ(karvo.err(), watching(1, log()) + log() + ": log lines are being lost: Broken pipe\n")
      << "said once";
}

TEST_F(KarvoUnattended, AConsolePipeWhoseReaderLeftDoesNotEndTheMonitor) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // banner and prompt go nowhere
  Running::Start launch = start({"1"}, true);
  launch.stdoutFd = out[1];
  Running karvo(launch);
  ::close(out[1]);
  ASSERT_TRUE(eventually([&] { return contains(log(), kLoopbackAppears); })) << karvo.err();
  karvo.pressEnter();
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  expectOneWatchedRun(e2e::readFile(log()));
}

// A disk that fills up in the middle of a line: a small tmpfs in a private
// mount namespace, filled so that the start line still fits and the next
// line does not.
TEST_F(KarvoUnattended, AFullDiskLeavesNoFragmentForTheNextLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace";
  const std::string earlier =
      "host                    gateway     appear on  Tue Mar  4 09:00:00 2003\n";
  std::string filled;
  for (int i = 0; i < 55; ++i) filled += earlier;  // 3960 of the log page's 4096 bytes
  e2e::writeFile(folder_.file("filled.log"), filled);
  const std::string disk = folder_.file("disk");
  fs::create_directory(disk);
  // One page for a filler file, one for the log; exec keeps karvo's pid.
  // The host flaps, so that lines keep coming.
  Running karvo(
      {{"unshare", "--mount", "--propagation", "private", "--net", "sh", "-c",
        std::string(kFlapping) +
            "mount -t tmpfs -o size=8k tmpfs \"$1\" || exit 125\n"
            "head -c 4096 /dev/zero > \"$1/filler\" && cp \"$2\" \"$1/karvo.log\" || exit 125\n"
            "shift 2; exec \"$@\"",
        "sh", disk, folder_.file("filled.log"), binary(), "--service", "-l", disk + "/karvo.log",
        "1", "1"},
       folder_.path()});
  const std::string inside = "/proc/" + std::to_string(karvo.pid()) + "/root" + disk;
  ASSERT_TRUE(eventually([&] {
    return karvo.err().find("being lost") != std::string::npos || !karvo.alive();
  })) << karvo.err();
  ASSERT_TRUE(karvo.alive()) << karvo.err();
  // Room again: the next line must start a line of its own.
  ASSERT_TRUE(fs::remove(inside + "/filler"));
  ASSERT_TRUE(eventually([&] {
    return e2e::lines(e2e::readFile(inside + "/karvo.log").substr(filled.size())).size() >= 2;
  })) << karvo.err();
  const std::string log = e2e::readFile(inside + "/karvo.log");
  ASSERT_EQ(log.substr(0, filled.size()), filled) << "the earlier lines were damaged";
  expectWholeLines(log, "the log that was full");
  const auto added = e2e::lines(log.substr(filled.size()));
  EXPECT_TRUE(std::regex_match(added[0], kStartLine)) << added[0];
  EXPECT_TRUE(std::regex_match(added[1], kHostLine)) << added[1];
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  EXPECT_EQ(karvo.err(), watching(1, disk + "/karvo.log") + disk +
                             "/karvo.log: log lines are being lost: No space left on device\n")
      << "said once";
}

// Options that end karvo before it watches anything; they need no privilege.
struct NoWatchRow {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;           // exactly, or its start when it ends in "..."
  std::string errFirstLine;  // "" : nothing on stderr
};

class CommandLineWithoutWatching : public testing::TestWithParam<NoWatchRow> {};

bool matches(const std::string& text, const std::string& expected) {
  if (expected.size() >= 3 && expected.substr(expected.size() - 3) == "...") {
    return text.rfind(expected.substr(0, expected.size() - 3), 0) == 0;
  }
  return text == expected;
}

TEST_P(CommandLineWithoutWatching, AnswersAndLogsNothing) {
  const NoWatchRow& row = GetParam();
  e2e::TempDir folder;
  fs::copy_file(e2e::karvoBinary(), folder.file("karvo"));
  e2e::writeFile(folder.file("karvo.ini"), "127.0.0.1\n");
  std::vector<std::string> argv{folder.file("karvo")};
  argv.insert(argv.end(), row.args.begin(), row.args.end());
  const e2e::Outcome outcome = e2e::runProcess({argv, folder.path(), "", ""});
  EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.err;
  EXPECT_TRUE(matches(outcome.out, row.out)) << "stdout was:\n" << outcome.out;
  if (row.errFirstLine.empty()) {
    EXPECT_EQ(outcome.err, "");
  } else {
    const auto lines = e2e::lines(outcome.err);
    ASSERT_GE(lines.size(), 2u) << outcome.err;
    EXPECT_EQ(lines[0], row.errFirstLine);
    EXPECT_EQ(lines[1], "usage: karvo [options] [interval [timeout]]") << "the usage follows";
  }
  EXPECT_FALSE(fs::exists(folder.file("karvo.log"))) << "a log was made";
}

INSTANTIATE_TEST_SUITE_P(
    Karvo, CommandLineWithoutWatching,
    testing::Values(
        NoWatchRow{
            "LongHelp", {"--help"}, 0, "usage: karvo [options] [interval [timeout]]\n...", ""},
        NoWatchRow{"ShortHelpAfterNumbers", {"5", "-h"}, 0, "usage: karvo ...", ""},
        NoWatchRow{"LongVersion", {"--version"}, 0, "karvo " KARVO_VERSION "\n", ""},
        NoWatchRow{"ShortVersion", {"-V"}, 0, "karvo " KARVO_VERSION "\n", ""},
        NoWatchRow{"UnknownLongOption", {"--bogus"}, 2, "", "karvo: unknown option --bogus"},
        NoWatchRow{"UnknownLetterInAGroup", {"-sx"}, 2, "", "karvo: unknown option -x"},
        NoWatchRow{
            "ConfigWithoutFile", {"--config"}, 2, "", "karvo: option --config needs a file name"},
        NoWatchRow{"LogWithoutFile", {"-l"}, 2, "", "karvo: option -l needs a file name"}),
    [](const testing::TestParamInfo<NoWatchRow>& row) { return std::string(row.param.name); });

}  // namespace
