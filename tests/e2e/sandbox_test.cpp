// karvo inside the service unit's sandbox: run as the unit runs it, traced
// through a start, a name lookup that goes to the resolver, a scrape of its
// metrics endpoint, a reopen of the log and a stop, it makes only the system calls, sockets and
// mappings that the unit's filters allow. A call outside them would end the service.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNobody = 65534;

bool available(const std::vector<std::string>& probe) {
  return e2e::runProcess({probe, "", "", ""}).exitCode == 0;
}

// The values of every `key=` line of a unit, split into words.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> words;
  for (const std::string& line : e2e::lines(unit)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::istringstream in(line.substr(key.size() + 1));
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// Every system call that the allow-list entries (names and @groups) admit,
// groups expanded as systemd-analyze lists them.
std::set<std::string> allowedCalls(const std::vector<std::string>& entries) {
  std::map<std::string, std::vector<std::string>> groups;
  std::string group;
  const auto listing = e2e::runProcess({{"systemd-analyze", "syscall-filter"}, "", "", ""}).out;
  for (const std::string& line : e2e::lines(listing)) {
    const auto word = line.find_first_not_of(' ');
    if (word == std::string::npos || line[word] == '#') continue;
    if (word == 0) {
      group = line;
    } else if (!group.empty()) {
      groups[group].push_back(line.substr(word));
    }
  }
  std::set<std::string> allowed;
  std::vector<std::string> pending = entries;
  std::set<std::string> expanded;
  while (!pending.empty()) {
    const std::string entry = pending.back();
    pending.pop_back();
    if (entry[0] != '@') {
      allowed.insert(entry);
    } else if (expanded.insert(entry).second) {
      pending.insert(pending.end(), groups[entry].begin(), groups[entry].end());
    }
  }
  return allowed;
}

// strace's lines from karvo's last start on: the wrapper's calls dropped, and
// those of a sanitizer runtime that starts the program again.
std::vector<std::string> karvoTrace(const std::string& trace, const std::string& binary) {
  std::vector<std::string> lines = e2e::lines(trace);
  auto start = lines.end();
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (it->find("execve(\"" + binary + "\"") != std::string::npos) start = it;
  }
  return {start, lines.end()};
}

std::set<std::string> matches(const std::vector<std::string>& lines, const std::regex& pattern) {
  std::set<std::string> found;
  std::smatch match;
  for (const std::string& line : lines) {
    if (std::regex_search(line, match, pattern)) found.insert(match[1]);
  }
  return found;
}

std::string joined(const std::set<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

class UnitSandbox : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: namespaces of its own, karvo as another user";
    if (!available({"strace", "-V"})) GTEST_SKIP() << "strace is not installed (package strace)";
    if (!available({"systemd-analyze", "--version"})) {
      GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
    }
    if (!available({"unshare", "--net", "--mount", "true"})) {
      GTEST_SKIP() << "cannot create network and mount namespaces";
    }
    ASSERT_FALSE(folder_.path().empty());
    fs::copy_file(e2e::karvoBinary(), binary());
    fs::create_directory(folder_.file("logs"));
    fs::permissions(folder_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::permissions(folder_.file("logs"), fs::perms::all);
    // A name that only the resolver can answer, so that the lookup goes out;
    // IPv6 hosts, one with a zone to look up, for the ICMPv6 socket's calls.
    e2e::writeFile(folder_.file("karvo.ini"),
                   "127.0.0.1\nlocalhost\nno-such-host.invalid\n::1\nfe80::1%lo\n");
    fs::permissions(folder_.file("karvo.ini"), fs::perms::others_read, fs::perm_options::add);
    // Inside the namespace nothing answers on 127.0.0.1:53: quick refusals.
    e2e::writeFile(folder_.file("resolv.conf"),
                   "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  }

  std::string binary() const { return folder_.file("karvo"); }

  // karvo with the unit's options and user, traced: once a host appeared, the
  // log is moved away and SIGHUP reopens it by its path; then SIGTERM.
  e2e::Outcome runTraced() const {
    const std::string id = std::to_string(kNobody);
    return e2e::runProcess(
        {{"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
          // Without a resolv.conf the resolver asks 127.0.0.1 anyway.
          "ip link set lo up || exit 125\n"
          "[ ! -e /etc/resolv.conf ] || mount --bind \"$1\" /etc/resolv.conf || exit 125\n"
          "trace=$2 log=$3; shift 3\n"
          // A sanitizer build's leak check cannot run under a tracer.
          "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
          "await() { i=0; until \"$@\" || [ $i -ge 300 ]; do i=$((i + 1)); sleep 0.05; done; }\n"
          "strace -D -f -qq -o \"$trace\" \"$@\" & pid=$!\n"
          "await grep -q ' appear on ' \"$log\"\n"
          // One scrape of the metrics endpoint, so that serving it is traced too.
          "bash -c 'exec 3<>/dev/tcp/127.0.0.1/9464 && "
          "printf \"GET /metrics HTTP/1.0\\r\\n\\r\\n\" >&3 && cat <&3' >\"$log.page\"\n"
          "mv \"$log\" \"$log.1\"; kill -HUP $pid\n"
          "await test -e \"$log\"\n"
          "kill -TERM $pid; wait $pid",
          "sh", folder_.file("resolv.conf"), folder_.file("trace"), log(), "setpriv",
          "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=-all,+net_raw",
          "--ambient-caps=-all,+net_raw", "--bounding-set=-all,+net_raw", "--no-new-privs",
          binary(), "--service", "--config", folder_.file("karvo.ini"), "--log", log(), "--metrics",
          "9464", "1"},
         folder_.path(),
         "",
         "",
         60000});
  }
  std::string log() const { return folder_.file("logs/karvo.log"); }

  e2e::TempDir folder_;
};

TEST_F(UnitSandbox, KarvoMakesOnlyTheCallsSocketsAndMappingsTheUnitAllows) {
  const std::string unit = e2e::readFile(KARVO_BINARY_DIR "/packaging/karvo.service");
  const auto filter = unitValues(unit, "SystemCallFilter");
  ASSERT_FALSE(filter.empty()) << "the unit filters no system calls";
  for (const auto& entry : filter) {
    ASSERT_NE(entry[0], '~') << "this check reads allow lists only: " << entry;
  }
  const auto families = unitValues(unit, "RestrictAddressFamilies");
  ASSERT_FALSE(families.empty()) << "the unit restricts no address families";

  const e2e::Outcome outcome = runTraced();
  ASSERT_NE(outcome.exitCode, 125) << "the namespaces could not be set up\n" << outcome.err;
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  ASSERT_TRUE(std::regex_search(e2e::readFile(log()), e2e::kStopLine))
      << "karvo did not stop in order in a log it reopened\n"
      << outcome.err;
  EXPECT_NE(outcome.err.find("no-such-host.invalid"), std::string::npos)
      << "the resolver was not asked\n"
      << outcome.err;
  EXPECT_NE(e2e::readFile(log() + ".page").find("\nkarvo_host_up{host=\"127.0.0.1\""),
            std::string::npos)
      << "the metrics endpoint did not answer";
  const auto trace = karvoTrace(e2e::readFile(folder_.file("trace")), binary());
  ASSERT_FALSE(trace.empty()) << "no trace of karvo";

  const auto allowed = allowedCalls(filter);
  std::set<std::string> outside;
  for (const auto& call : matches(trace, std::regex(R"(^\d+ (?:<\.\.\. )?(\w+)[( ])"))) {
    if (allowed.count(call) == 0) outside.insert(call);
  }
  EXPECT_TRUE(outside.empty()) << "karvo made system calls the unit does not allow: "
                               << joined(outside);

  std::set<std::string> refused;
  for (const auto& family : matches(trace, std::regex(R"(socket\((AF_\w+))"))) {
    if (std::find(families.begin(), families.end(), family) == families.end()) {
      refused.insert(family);
    }
  }
  EXPECT_TRUE(refused.empty()) << "karvo opened sockets of families the unit refuses: "
                               << joined(refused);

  const auto writableCode =
      matches(trace, std::regex(R"(^\d+ ((?:mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC))"));
  EXPECT_TRUE(writableCode.empty())
      << "karvo mapped memory writable and executable: " << joined(writableCode);
}

}  // namespace
