// The real karvo with a real hook program (-e): what the program gets for
// each line of a real outage made with nftables, that host text reaches no
// shell, that hung programs hold up neither the watching nor the stop, and
// that a flood of events is dropped and counted while the workers keep
// their pace. Plus the check of the program at start.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"
#include "monitor_network.h"
#include "named_rows.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;

// An appear line's event; "appear on" alone also finds DISappear lines.
const char* const kAppear = "     appear on";
// A hook that records its pid and hangs, deaf to SIGTERM, for longer than
// any test runs.
const char* const kHangingHook = "#!/bin/sh\necho $$ >> pids\ntrap '' TERM\nsleep 120\n";

std::string hangingHook(const std::string& dir) {
  const std::string path = dir + "/hang";
  e2e::writeFile(path, kHangingHook);
  chmod(path.c_str(), 0700);
  return path;
}

// 127.0.0.3 answers, falls silent, answers again; sends to 127.0.0.4 fail;
// "127.0.0.1 $(touch x)" answers. Interval 1, timeout 2: cycles 2.
int recordedOutage(const std::string& dir) {
  if (!e2e::applyNftRules(std::string(e2e::kNftTables) + e2e::failSendsRule("127.0.0.4")))
    return 20;
  e2e::MonitorProcess monitor(dir, {"-e", HOOK_RECORDER, "1", "2"});
  if (!e2e::waitForLog(dir, kAppear, 2, 10000)) return 21;
  if (!e2e::applyNftRules(e2e::silenceRule("127.0.0.3"))) return 22;
  if (!e2e::waitForLog(dir, "DISappear", 2, 10000)) return 23;
  if (!e2e::applyNftRules("flush chain ip karvo in\n")) return 24;
  if (!e2e::waitForLog(dir, kAppear, 3, 10000)) return 25;
  return e2e::finishRun(dir, monitor, 15000);
}

// 127.0.0.1 answers, 127.0.0.2 is silent, and every hook program hangs.
int hangingHooks(const std::string& dir) {
  if (!e2e::applyNftRules(std::string(e2e::kNftTables) + e2e::silenceRule("127.0.0.2"))) return 20;
  e2e::MonitorProcess monitor(dir, {"-e", hangingHook(dir), "1", "2"});
  if (!e2e::waitForLog(dir, kAppear, 1, 10000)) return 21;
  if (!e2e::waitForLog(dir, "DISappear", 1, 10000)) return 22;
  return e2e::finishRun(dir, monitor, 20000);
}

// 256 hosts with cycles 1 against a hook that hangs. Of each 512 requests
// the first 256 are dropped, so every host's rounds go unanswered and
// answered by turns and each host writes a line in every sweep: the events
// come far faster than programs may run.
int flood(const std::string& dir) {
  if (!e2e::applyNftRules(std::string(e2e::kNftTables) +
                          "add rule ip karvo in icmp type echo-request numgen inc mod 512 < 256 "
                          "drop\n"))
    return 20;
  e2e::MonitorProcess monitor(dir, {"-e", hangingHook(dir), "1", "1"});
  if (!e2e::waitForLog(dir, "appear on", 1000, 20000)) return 21;
  return e2e::finishRun(dir, monitor, 20000);
}

KARVO_CHILD(hookScenario) {
  if (args.size() != 2 || !e2e::enterPrivateNetwork()) return 10;
  static const std::map<std::string, int (*)(const std::string&)> scenarios = {
      {"recordedOutage", recordedOutage}, {"hangingHooks", hangingHooks}, {"flood", flood}};
  const auto scenario = scenarios.find(args[1]);
  return scenario == scenarios.end() ? 11 : scenario->second(args[0]);
}

struct Result {
  int exitCode = -2;
  long tookMs = -1;
};

using Record = std::map<std::string, std::string>;

// One hook_recorder record: "env NAME" keys for the variables, "fd N" keys
// for the descriptors, the first word for the other lines.
Record readRecord(const fs::path& path) {
  Record record;
  std::istringstream lines(e2e::readFile(path.string()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("env ", 0) == 0) {
      const auto equals = line.find('=');
      record["env " + line.substr(4, equals - 4)] = line.substr(equals + 1);
    } else if (line.rfind("fd ", 0) == 0) {
      const auto space = line.find(' ', 3);
      record[line.substr(0, space)] = line.substr(space + 1);
    } else {
      const auto space = line.find_first_of(" \t");
      record[line.substr(0, space)] = line.substr(line.find_first_not_of(" \t", space));
    }
  }
  return record;
}

// ISO 8601 with an offset, read back into calendar seconds; -1 when the
// text has another shape.
long long isoToEpoch(const std::string& text) {
  static const std::regex shape(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})([+-])([0-9]{2}):([0-9]{2}"
      ")");
  std::smatch match;
  if (!std::regex_match(text, match, shape)) return -1;
  std::tm parts{};
  parts.tm_year = std::stoi(match[1]) - 1900;
  parts.tm_mon = std::stoi(match[2]) - 1;
  parts.tm_mday = std::stoi(match[3]);
  parts.tm_hour = std::stoi(match[4]);
  parts.tm_min = std::stoi(match[5]);
  parts.tm_sec = std::stoi(match[6]);
  const long long offset = (std::stoll(match[8]) * 60 + std::stoll(match[9])) * 60;
  return static_cast<long long>(timegm(&parts)) - (match[7] == "+" ? offset : -offset);
}

// The 24 characters a log line shows for calendar seconds.
std::string asLogShows(long long epoch) {
  const std::time_t when = static_cast<std::time_t>(epoch);
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local);
  return text;
}

// A line of the log as a hook should see it.
struct LoggedEvent {
  std::string event;  // as KARVO_EVENT says it
  std::string host;
  std::string time;  // as the line shows it
  std::string cause;
};

std::vector<LoggedEvent> loggedEvents(const std::string& log) {
  static const std::regex mark("--------------- KARVO (started|stopped) at (.{24}) -------------");
  static const std::regex host("host (.{26})(  DISappear|     appear) on  (.{24})(?: : (.*))?");
  std::vector<LoggedEvent> events;
  for (const std::string& line : e2e::lines(log)) {
    std::smatch match;
    if (std::regex_match(line, match, mark)) {
      events.push_back({match[1] == "started" ? "start" : "stop", "", match[2], ""});
    } else if (std::regex_match(line, match, host)) {
      const std::string name = match[1].str().substr(match[1].str().find_first_not_of(' '));
      events.push_back(
          {match[2] == "  DISappear" ? "disappear" : "appear", name, match[3], match[4]});
    }
  }
  return events;
}

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Whether the process group is gone (its orphans reaped by init
// included); waits for that up to 5 s.
bool processGroupGone(pid_t group) {
  for (int round = 0; round < 500; ++round) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class KarvoHooks : public e2e::PrivateNetworkTest {
 protected:
  Result run(const std::string& scenario) {
    ChildProcess child = ChildProcess::spawn("hookScenario", {folder_.path(), scenario});
    EXPECT_EQ(child.wait(90000), 0) << "scenario " << scenario << " failed; karvo said: " << err();
    Result result;
    std::ifstream(folder_.file("result")) >> result.exitCode >> result.tookMs;
    return result;
  }

  std::string log() const { return e2e::readFile(folder_.file("karvo.log")); }
  std::string err() const { return e2e::readFile(folder_.file("karvo.err")); }

  std::vector<Record> records() const {
    std::vector<Record> found;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      if (entry.path().extension() == ".rec") found.push_back(readRecord(entry.path()));
    }
    return found;
  }

  std::vector<pid_t> hookPids() const {
    std::vector<pid_t> pids;
    std::istringstream in(e2e::readFile(folder_.file("pids")));
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }
};

TEST_F(KarvoHooks, EachLineOfARealOutageRunsTheHookWithExactlyItsFields) {
  hostList("127.0.0.3\n127.0.0.4\n127.0.0.1 $(touch x)\n");
  const Result result = run("recordedOutage");
  ASSERT_EQ(result.exitCode, 0) << err();
  EXPECT_EQ(err(), "");
  EXPECT_FALSE(fs::exists(folder_.file("x"))) << "the host text reached a shell";

  const std::vector<LoggedEvent> lines = loggedEvents(log());
  std::vector<Record> runs = records();
  ASSERT_EQ(runs.size(), lines.size()) << "one run per line of the log:\n" << log();
  const char* const path = std::getenv("PATH");
  const std::vector<std::string> names = {"KARVO_EVENT",      "KARVO_HOST",         "KARVO_ADDRESS",
                                          "KARVO_TIME",       "KARVO_EPOCH",        "KARVO_CAUSE",
                                          "KARVO_DOWN_SINCE", "KARVO_DOWN_SECONDS", "KARVO_LOG"};
  std::map<std::string, long long> goneAt;  // by host, from its DISappear run
  for (const LoggedEvent& line : lines) {
    SCOPED_TRACE(line.event + " " + line.host + " " + line.time);
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const Record& record) {
      return record.at("env KARVO_EVENT") == line.event &&
             record.at("env KARVO_HOST") == line.host &&
             asLogShows(std::stoll(record.at("env KARVO_EPOCH"))) == line.time;
    });
    ASSERT_NE(run, runs.end()) << "no run of the hook for this line";
    const Record record = *run;
    runs.erase(run);

    std::size_t variables = 0;
    for (const auto& entry : record) variables += entry.first.rfind("env ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(variables, names.size() + (path != nullptr ? 1 : 0)) << "more than its variables";
    for (const std::string& name : names) EXPECT_EQ(record.count("env " + name), 1u) << name;
    if (path != nullptr) {
      EXPECT_EQ(record.at("env PATH"), path);
    }
    const long long epoch = std::stoll(record.at("env KARVO_EPOCH"));
    EXPECT_EQ(isoToEpoch(record.at("env KARVO_TIME")), epoch) << record.at("env KARVO_TIME");
    EXPECT_EQ(record.at("env KARVO_LOG"), folder_.file("karvo.log"));
    EXPECT_EQ(record.at("env KARVO_CAUSE"), line.cause);
    // Every host of the list starts with its nine-character address.
    const std::string address = line.host.empty() ? "" : line.host.substr(0, 9);
    EXPECT_EQ(record.at("env KARVO_ADDRESS"), address);
    if (line.event == "disappear") goneAt[line.host] = epoch;
    if (line.event == "appear" && goneAt.count(line.host) != 0) {
      EXPECT_EQ(isoToEpoch(record.at("env KARVO_DOWN_SINCE")), goneAt[line.host]);
      EXPECT_EQ(record.at("env KARVO_DOWN_SECONDS"), std::to_string(epoch - goneAt[line.host]));
    } else {
      EXPECT_EQ(record.at("env KARVO_DOWN_SINCE"), "");
      EXPECT_EQ(record.at("env KARVO_DOWN_SECONDS"), "");
    }
    // No capability, also though karvo ran as root; no signal blocked.
    for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
      EXPECT_EQ(record.at(set), "0000000000000000") << set;
    }
    EXPECT_EQ(record.at("SigBlk:"), "0000000000000000");
    EXPECT_EQ(record.at("fd 0"), "/dev/null");
    EXPECT_EQ(record.at("fd 1"), folder_.file("karvo.err"));
    EXPECT_EQ(record.at("fd 2"), folder_.file("karvo.err"));
    EXPECT_EQ(record.count("fd 3"), 0u) << "a descriptor of karvo's reached the hook";
  }
  // The outage itself, as the scenario made it.
  std::vector<std::string> seen;
  for (const LoggedEvent& line : lines) seen.push_back(line.event + " " + line.host + line.cause);
  const auto has = [&](const std::string& what) {
    return std::find(seen.begin(), seen.end(), what) != seen.end();
  };
  EXPECT_TRUE(has("appear 127.0.0.1 $(touch x)"));
  EXPECT_TRUE(has("disappear 127.0.0.3") && has("disappear 127.0.0.4sock_errno = 10001"));
  EXPECT_EQ(goneAt.count("127.0.0.3"), 1u);
}

TEST_F(KarvoHooks, HungHooksHoldUpNeitherTheWatchingNorTheStop) {
  hostList("127.0.0.1\n127.0.0.2\n");
  const Result result = run("hangingHooks");
  EXPECT_EQ(result.exitCode, 0) << err();
  // The programs still running get their 5 s; the bound leaves a loaded
  // machine room and catches a stop that waits for them.
  EXPECT_GE(result.tookMs, 4900);
  EXPECT_LT(result.tookMs, 15000);
  EXPECT_TRUE(std::regex_search(log(), e2e::kStopLine));
  const std::vector<pid_t> pids = hookPids();
  EXPECT_GE(pids.size(), 3u) << "start, appear and DISappear each ran the hook";
  for (const pid_t pid : pids)
    EXPECT_TRUE(processGroupGone(pid)) << "hook " << pid << " outlived karvo";
  EXPECT_EQ(countOf(err(), "still runs at the stop: killing it\n"), static_cast<int>(pids.size()))
      << err();
}

TEST_F(KarvoHooks, AFloodOfEventsKeepsTheWorkersPaceAndIsCountedAsDropped) {
  std::string hosts;
  for (int i = 1; i <= 256; ++i)
    hosts += "127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  hostList(hosts);
  const Result result = run("flood");
  ASSERT_EQ(result.exitCode, 0) << err();
  const std::vector<LoggedEvent> lines = loggedEvents(log());
  EXPECT_GE(lines.size(), 1002u) << "the workers fell behind the hook";
  const std::size_t ran = hookPids().size();
  EXPECT_EQ(ran, 4u);
  const std::string said = err();
  EXPECT_EQ(countOf(said, "falls behind: events dropped"), 1) << said;
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(said, dropped, std::regex("karvo: ([0-9]+) hook events dropped\n")))
      << said;
  EXPECT_EQ(std::stoul(dropped[1]) + ran, lines.size())
      << "every line of the log either ran the hook or was counted as dropped";
}

// The hook program is checked before anything else happens: no root, no
// network, no log.
struct BadHook {
  const char* name;
  const char* file;     // under the test's folder
  const char* content;  // null: make a folder
  int mode;
  const char* reason;
};

using testing_support::PrintTo;

class KarvoHookCheck : public testing::TestWithParam<BadHook> {};

TEST_P(KarvoHookCheck, AProgramThatCannotRunIsAUsageErrorAndNothingIsLogged) {
  e2e::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  std::filesystem::copy_file(e2e::karvoBinary(), folder.file("karvo"));
  e2e::writeFile(folder.file("karvo.ini"), "127.0.0.1\n");
  const BadHook& row = GetParam();
  const std::string hook = folder.file(row.file);
  if (row.content == nullptr) {
    fs::create_directory(hook);
  } else if (*row.content != '\0') {
    e2e::writeFile(hook, row.content);
  }
  if (row.mode != 0) chmod(hook.c_str(), static_cast<mode_t>(row.mode));
  const e2e::Outcome outcome = e2e::runProcess(
      e2e::Launch{{folder.file("karvo"), "-e", hook, "1"}, folder.path(), "", "\n"});
  EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
  EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')),
            "karvo: can't run " + hook + ": " + row.reason);
  EXPECT_NE(outcome.err.find("usage: karvo"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder.file("karvo.log")));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KarvoHookCheck,
    testing::Values(BadHook{"Missing", "absent", "", 0, "No such file or directory"},
                    BadHook{"NotExecutable", "hook", "#!/bin/sh\n", 0644, "Permission denied"},
                    BadHook{"AFolder", "hooks", nullptr, 0755, "Permission denied"}),
    [](const testing::TestParamInfo<BadHook>& row) { return std::string(row.param.name); });

}  // namespace
