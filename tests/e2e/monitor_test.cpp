// The real karvo watching loopback addresses inside a private network
// namespace, where nftables rules make chosen addresses silent or make sends
// to them fail. Each scenario runs in a child process that owns the
// namespace; the test then reads what the monitor left behind.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "karvo_process.h"
#include "monitor_network.h"

namespace {

using testing_support::ChildProcess;

const char* const kTime =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";
const std::regex kStartLine(std::string("--------------- KARVO started at (") + kTime +
                            ") -------------");
const std::regex kStopLine(std::string("--------------- KARVO stopped at (") + kTime +
                           ") -------------");
const std::regex kEventLine(std::string("host ([ 0-9.]{26})  (DISappear|   appear) on  (") + kTime +
                            ")( : sock_errno = -?[0-9]+)?");

// An appear line's event; "appear on" alone would also find DISappear lines.
const char* const kAppear = "     appear on";

using e2e::failSendsRule;
using e2e::kNftTables;
using e2e::silenceRule;

// Hosts 127.0.0.1 (answers), .2 (silent, and forged for) and .4 (sends
// fail); interval 1, timeout 3: cycles 3.
int answeringSilentFailing(const std::string& dir) {
  if (!e2e::applyNftRules(std::string(kNftTables) + silenceRule("127.0.0.2") +
                          failSendsRule("127.0.0.4")))
    return 20;
  e2e::MonitorProcess monitor(dir, {"1", "3"});
  // Replies that must change nothing: a forged echo reply with .2's
  // identifier from another address, another ICMP type carrying it, a reply
  // with an identifier no host has, and from .2's own address replies with
  // a damaged checksum to the numbers it was sent (one a second from 0) and
  // a sound one to a number it was never sent, all while .2 counts down.
  for (int round = 0; round < 10 && !e2e::waitForLog(dir, "DISappear", 2, 150); ++round) {
    const USHORT id = monitor.hostId(2);
    e2e::sendIcmp("127.0.0.9", "127.0.0.2", 0, id);
    e2e::sendIcmp("127.0.0.2", "127.0.0.1", 3, id);
    e2e::sendIcmp("127.0.0.2", "127.0.0.1", 0, static_cast<USHORT>(monitor.hostId(3) + 7));
    for (USHORT seq = 0; seq < 6; ++seq) e2e::sendIcmp("127.0.0.2", "127.0.0.1", 0, id, seq, true);
    e2e::sendIcmp("127.0.0.2", "127.0.0.1", 0, id, 30000);
  }
  e2e::waitForLog(dir, "DISappear", 2, 10000);
  e2e::waitForLog(dir, kAppear, 1, 5000);
  return e2e::finishRun(dir, monitor, 8000);
}

// Host 127.0.0.3 answers, is silenced, then answers again; cycles 2.
int silencedThenRestored(const std::string& dir) {
  if (!e2e::applyNftRules(kNftTables)) return 20;
  e2e::MonitorProcess monitor(dir, {"1", "2"});
  if (!e2e::waitForLog(dir, kAppear, 1, 10000)) return 21;
  if (!e2e::applyNftRules(silenceRule("127.0.0.3"))) return 22;
  if (!e2e::waitForLog(dir, "DISappear", 1, 10000)) return 23;
  if (!e2e::applyNftRules("flush chain ip karvo in\n")) return 24;
  if (!e2e::waitForLog(dir, kAppear, 2, 10000)) return 25;
  return e2e::finishRun(dir, monitor, 8000);
}

// Hosts 127.0.0.1 to .3, all answering; interval 1, timeout 1: cycles 1,
// so a single request that went its interval unanswered would show. The
// run lasts about ten sweeps after every host appeared.
int answeringOnly(const std::string& dir) {
  e2e::MonitorProcess monitor(dir, {"1", "1"});
  if (!e2e::waitForLog(dir, kAppear, 3, 10000)) return 21;
  e2e::waitForLog(dir, "DISappear", 1, 10000);
  return e2e::finishRun(dir, monitor, 8000);
}

// Interval 10: Enter comes while the sender rests, which would last well
// past waitKill's limit.
int sleepingSender(const std::string& dir) {
  e2e::MonitorProcess monitor(dir, {"10", "60"});
  if (!e2e::waitForLog(dir, kAppear, 1, 10000)) return 21;
  return e2e::finishRun(dir, monitor, 10000);
}

// 256 hosts with cycles 1. Every two seconds the silenced half changes, so
// that half the hosts go while the other half come back, at the same time.
int storm(const std::string& dir) {
  if (!e2e::applyNftRules(kNftTables)) return 20;
  e2e::MonitorProcess monitor(dir, {"1", "1"});
  if (!e2e::waitForLog(dir, kAppear, 256, 10000)) return 21;
  for (int phase = 0; phase < 4; ++phase) {
    const std::string half = phase % 2 == 0 ? "0.0.0.0" : "0.0.0.1";
    if (!e2e::applyNftRules("flush chain ip karvo in\nadd rule ip karvo in ip daddr & 0.0.0.1 == " +
                            half + " icmp type echo-request drop\n"))
      return 22;
    e2e::waitForLog(dir, "DISappear", 128 * (phase + 1), 4000);
  }
  return e2e::finishRun(dir, monitor, 8000);
}

KARVO_CHILD(monitorScenario) {
  if (args.size() != 2 || !e2e::enterPrivateNetwork()) return 10;
  static const std::map<std::string, int (*)(const std::string&)> scenarios = {
      {"answeringSilentFailing", answeringSilentFailing},
      {"answeringOnly", answeringOnly},
      {"silencedThenRestored", silencedThenRestored},
      {"sleepingSender", sleepingSender},
      {"storm", storm}};
  const auto scenario = scenarios.find(args[1]);
  return scenario == scenarios.end() ? 11 : scenario->second(args[0]);
}

struct Result {
  int exitCode = -2;
  long tookMs = -1;
};

class MonitorNetwork : public e2e::PrivateNetworkTest {
 protected:
  Result run(const std::string& scenario) {
    ChildProcess child = ChildProcess::spawn("monitorScenario", {folder_.path(), scenario});
    EXPECT_EQ(child.wait(60000), 0)
        << "scenario " << scenario
        << " failed; karvo said: " << e2e::readFile(folder_.file("karvo.err"));
    Result result;
    std::ifstream(folder_.file("result")) >> result.exitCode >> result.tookMs;
    return result;
  }

  std::vector<std::string> logLines() const {
    return e2e::lines(e2e::readFile(folder_.file("karvo.log")));
  }
  std::string err() const { return e2e::readFile(folder_.file("karvo.err")); }

  // The event lines of one host, in file order, as (event, time) pairs.
  std::vector<std::pair<std::string, std::string>> eventsOf(const std::string& host) const {
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& line : logLines()) {
      std::smatch match;
      if (std::regex_match(line, match, kEventLine) &&
          match[1].str().substr(match[1].str().find_first_not_of(' ')) == host) {
        events.emplace_back(match[2].str() == "DISappear" ? "DISappear" : "appear",
                            match[3].str() + match[6].str());
      }
    }
    return events;
  }

  std::string startTime() const {
    std::smatch match;
    const auto lines = logLines();
    if (lines.empty() || !std::regex_match(lines.front(), match, kStartLine)) return "";
    return match[1];
  }
};

std::time_t parseTime(const std::string& text) {
  std::tm parts{};
  strptime(text.c_str(), "%a %b %e %H:%M:%S %Y", &parts);
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

TEST_F(MonitorNetwork, AnsweringSilentAndFailingHostsEachGetTheirLines) {
  hostList("127.0.0.1\n127.0.0.2\n127.0.0.4\n");
  const Result result = run("answeringSilentFailing");
  EXPECT_EQ(result.exitCode, 0) << err();
  // The bound leaves a loaded machine room and catches a stop that does
  // not end.
  EXPECT_LT(result.tookMs, 15000);
  EXPECT_EQ(err(), "");

  EXPECT_EQ(eventsOf("127.0.0.1").size(), 1u);
  EXPECT_EQ(eventsOf("127.0.0.1").at(0).first, "appear");

  const auto silent = eventsOf("127.0.0.2");
  ASSERT_EQ(silent.size(), 1u) << "forged or stray replies made the silent host appear";
  EXPECT_EQ(silent[0].first, "DISappear");
  // Dated back to the first sweep, which began with the start line.
  // (A second's rounding on each side, and a slow thread start, allowed.)
  EXPECT_LE(std::abs(std::difftime(parseTime(silent[0].second), parseTime(startTime()))), 2.0)
      << silent[0].second << " vs " << startTime();

  const auto failing = eventsOf("127.0.0.4");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].first, "DISappear");
  // The output hook's drop fails the send with EPERM.
  EXPECT_NE(failing[0].second.find(" : sock_errno = 10001"), std::string::npos)
      << failing[0].second;
}

TEST_F(MonitorNetwork, HostsThatAnswerEveryRequestAreNeverLoggedGone) {
  hostList("127.0.0.1\n127.0.0.2\n127.0.0.3\n");
  const Result result = run("answeringOnly");
  EXPECT_EQ(result.exitCode, 0) << err();
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    const auto events = eventsOf(host);
    ASSERT_EQ(events.size(), 1u) << host << " has a line beyond its first appear line";
    EXPECT_EQ(events[0].first, "appear") << host;
  }
}

TEST_F(MonitorNetwork, SilencedHostDisappearsAndAppearsAgain) {
  hostList("127.0.0.3\n");
  const Result result = run("silencedThenRestored");
  EXPECT_EQ(result.exitCode, 0) << err();
  const auto events = eventsOf("127.0.0.3");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "appear");
  EXPECT_EQ(events[1].first, "DISappear");
  EXPECT_EQ(events[2].first, "appear");
}

TEST_F(MonitorNetwork, StopDuringALongRestWakesTheSenderWithoutAKill) {
  hostList("127.0.0.1\n");
  const Result result = run("sleepingSender");
  EXPECT_EQ(result.exitCode, 0) << err();
  // A sender that slept on would be killed when waitKill's 3 s ran out,
  // and the library would report the kill.
  EXPECT_EQ(err(), "") << "the stop took " << result.tookMs << " ms";
  EXPECT_TRUE(std::regex_match(logLines().back(), kStopLine)) << logLines().back();
}

TEST_F(MonitorNetwork, StormOf256FlappingHostsLeavesOnlyWholeLines) {
  std::string hosts;
  for (int i = 1; i <= 256; ++i)
    hosts += "127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  hostList(hosts);
  const Result result = run("storm");
  EXPECT_EQ(result.exitCode, 0) << err();
  EXPECT_EQ(err(), "");
  const auto lines = logLines();
  ASSERT_GT(lines.size(), 256u);
  EXPECT_TRUE(std::regex_match(lines.front(), kStartLine)) << lines.front();
  EXPECT_TRUE(std::regex_match(lines.back(), kStopLine)) << lines.back();
  std::map<std::string, std::string> last;
  std::size_t appears = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, kEventLine)) << "line " << i << ": " << lines[i];
    EXPECT_FALSE(match[6].matched) << lines[i];
    ASSERT_NE(last[match[1]], match[2].str()) << "line " << i << ": " << lines[i];
    last[match[1]] = match[2];
    appears += match[2] == "   appear" ? 1 : 0;
  }
  EXPECT_EQ(last.size(), 256u);
  EXPECT_GE(appears, 256u + 128u) << "the silenced halves never came back";
}

}  // namespace
