// The manual page's exit status table against the real karvo: every numbered
// code the page lists is one karvo ends with in the case the page names, so
// the page cannot drift from the program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"
#include "named_rows.h"

namespace {

namespace fs = std::filesystem;

// One tagged paragraph (.TP) of a manual section, as plain text.
struct Entry {
  std::string tag;
  std::string text;
};

// A roff line as text: the macro name dropped (alternating-font macros join
// their arguments), quotes and font escapes removed.
std::string roffText(const std::string& line) {
  std::string text = line;
  if (!line.empty() && line[0] == '.') {
    std::istringstream in(line.substr(1));
    std::string macro;
    in >> macro;
    const bool alternating = std::regex_match(macro, std::regex("[BIR]{2}"));  // BR, IR, ...
    std::string rest;
    std::getline(in, rest);
    text.clear();
    std::smatch arg;
    const std::regex word(R"("([^"]*)\"|(\S+))");
    for (auto it = rest.cbegin(); std::regex_search(it, rest.cend(), arg, word);
         it = arg.suffix().first) {
      if (!text.empty() && !alternating) text += ' ';
      text += arg[1].matched ? arg[1].str() : arg[2].str();
    }
  }
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The .TP entries of section `name` of the manual page at `path`.
std::vector<Entry> manualSection(const std::string& path, const std::string& name) {
  std::vector<Entry> entries;
  bool inside = false;
  bool tagNext = false;
  for (const std::string& line : e2e::lines(e2e::readFile(path))) {
    if (line.rfind(".SH", 0) == 0) {
      inside = roffText(line) == name;
    } else if (!inside) {
      continue;
    } else if (line == ".TP") {
      entries.emplace_back();
      tagNext = true;
    } else if (tagNext) {
      entries.back().tag = roffText(line);
      tagNext = false;
    } else if (!entries.empty()) {
      entries.back().text += roffText(line) + " ";
    }
  }
  return entries;
}

std::set<int> numbersIn(const std::string& tag) {
  std::set<int> numbers;
  const std::regex number("[0-9]+");
  for (std::sregex_iterator it(tag.begin(), tag.end(), number), end; it != end; ++it) {
    numbers.insert(std::stoi(it->str()));
  }
  return numbers;
}

const std::string kManual = KARVO_SOURCE_DIR "/packaging/karvo.1";

std::vector<Entry> exitStatusEntries() { return manualSection(kManual, "EXIT STATUS"); }

using testing_support::PrintTo;  // rows print as their names

enum class Case {
  Watch,
  UnknownOption,
  NoHostList,
  LogIsAFolder,
  HostListUnreadable,
  WithoutRawSocketRight,
  EmptyHostList,
  MetricsPortTaken
};

// A case the page names (found by a phrase of its entry) and the exit code
// karvo ends with in it.
struct ExitRow {
  const char* name;
  const char* phrase;
  int code;
  Case setup;
};

const ExitRow kExitRows[] = {
    {"NormalEnd", "Normal end", 0, Case::Watch},
    {"UnknownOption", "Unknown option", 2, Case::UnknownOption},
    {"HostListMissing", "could not be opened", 2, Case::NoHostList},
    {"HostListUnreadable", "could not be opened", 13, Case::HostListUnreadable},
    {"LogIsAFolder", "could not be opened", 21, Case::LogIsAFolder},
    {"RawSocketRefused", "raw socket was refused", 17, Case::WithoutRawSocketRight},
    {"NoUsableHost", "no usable host", 184, Case::EmptyHostList},
    {"MetricsPortTaken", "could not listen", 2, Case::MetricsPortTaken},
};

constexpr int kNobody = 65534;

// A TCP socket listening on a free port of 127.0.0.1.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// karvo copied into a folder that another user may enter, with a host list.
class ManualExitStatus : public testing::TestWithParam<ExitRow> {
 protected:
  void SetUp() override {
    const Case setup = GetParam().setup;
    if (setup != Case::UnknownOption && !e2e::rawSocketsPermitted()) {
      GTEST_SKIP() << e2e::kNoRawSockets;
    }
    if ((setup == Case::HostListUnreadable || setup == Case::WithoutRawSocketRight) &&
        geteuid() != 0) {
      GTEST_SKIP() << "needs root to start karvo as another user";
    }
    ASSERT_FALSE(folder_.path().empty());
    fs::copy_file(e2e::karvoBinary(), folder_.file("karvo"));
    fs::permissions(folder_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }

  e2e::Outcome run(const ExitRow& row) const {
    const std::string ini = folder_.file("karvo.ini");
    if (row.setup != Case::NoHostList) {
      e2e::writeFile(ini, row.setup == Case::EmptyHostList ? "; none\n" : "127.0.0.1\n");
      fs::permissions(
          ini, row.setup == Case::HostListUnreadable ? fs::perms::owner_read : fs::perms::all);
    }
    if (row.setup == Case::LogIsAFolder) fs::create_directory(folder_.file("karvo.log"));
    std::vector<std::string> argv{folder_.file("karvo"), "1"};
    if (row.setup == Case::UnknownOption) argv.insert(argv.begin() + 1, "--no-such-option");
    // A port this test holds, so that karvo finds it taken.
    const Listener taken;
    if (row.setup == Case::MetricsPortTaken) {
      argv.insert(argv.begin() + 1, {"--metrics", std::to_string(taken.port())});
    }
    e2e::Launch launch{argv, folder_.path(), "", "\n"};
    if (row.setup == Case::WithoutRawSocketRight) launch.uid = kNobody;
    if (row.setup == Case::HostListUnreadable) {
      // Another user that holds the raw socket's right, as the unit starts karvo.
      const std::string id = std::to_string(kNobody);
      launch.argv.insert(launch.argv.begin(),
                         {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                          "--inh-caps=-all,+net_raw", "--ambient-caps=-all,+net_raw"});
    }
    return e2e::runProcess(launch);
  }

  e2e::TempDir folder_;
};

TEST_P(ManualExitStatus, ListsTheCodeKarvoEndsWithInTheCaseItNames) {
  const ExitRow& row = GetParam();
  const e2e::Outcome outcome = run(row);
  ASSERT_EQ(outcome.exitCode, row.code) << "karvo ended otherwise than this table says\n"
                                        << outcome.err;

  const auto entries = exitStatusEntries();
  const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return e.text.find(row.phrase) != std::string::npos && numbersIn(e.tag).count(row.code) != 0;
  });
  EXPECT_NE(entry, entries.end()) << "the manual's EXIT STATUS has no entry that says '"
                                  << row.phrase << "' under the code " << row.code;
}

INSTANTIATE_TEST_SUITE_P(Karvo, ManualExitStatus, testing::ValuesIn(kExitRows),
                         [](const testing::TestParamInfo<ExitRow>& row) {
                           return std::string(row.param.name);
                         });

TEST(ManualExitStatusTable, ListsNoNumberedCodeThatTheCasesAboveDoNotProduce) {
  const auto entries = exitStatusEntries();
  ASSERT_GE(entries.size(), 5u) << "no EXIT STATUS section with tagged entries in " << kManual;
  std::set<int> checked;
  for (const ExitRow& row : kExitRows) checked.insert(row.code);
  for (const Entry& entry : entries) {
    for (const int code : numbersIn(entry.tag)) {
      EXPECT_EQ(checked.count(code), 1u)
          << "the manual lists exit code " << code << " (" << entry.text
          << ") and no case here shows karvo ending with it";
    }
  }
}

}  // namespace
