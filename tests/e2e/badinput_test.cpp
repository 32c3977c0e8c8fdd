// The real karvo binary fed bad input: host lists that are folders, locked,
// binary, huge or not UTF-8; logs it cannot create or cannot write; arguments
// that are huge, negative or not numbers. Each row states what the run must
// show; every row also checks that it did not crash and that what the log
// held before the run is still there, whole, with only whole lines behind it.
//
// Each run happens in a network namespace of its own with only loopback up,
// so no lookup or echo request of a bad line can leave the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"
#include "named_rows.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

namespace fs = std::filesystem;

using e2e::kHostLine;
using e2e::kStartLine;
using e2e::kStopLine;

// What an earlier run left in the log; every row starts from it.
const std::string kEarlierRun =
    "--------------- KARVO started at Tue Mar  4 09:00:00 2003 -------------\n"
    "host                    gateway     appear on  Tue Mar  4 09:00:00 2003\n";

constexpr int kNobody = 65534;

// Interval 1: the sender sleeps at most a second, so the stop's 3000 ms
// limit never ends it by force and adds a report line, even on a busy machine.
const std::vector<std::string> kQuickStop{"1"};

// The folder that holds the copied binary, its host list and its log.
struct Folder {
  e2e::TempDir dir;
  std::string file(const std::string& name) const { return dir.file(name); }
  void write(const std::string& name, const std::string& content) const {
    e2e::writeFile(file(name), content);
  }
  void mode(const std::string& name, fs::perms perms) const { fs::permissions(file(name), perms); }
  void folderMode(fs::perms perms) const { fs::permissions(dir.path(), perms); }
};

enum class LogKept {
  Appended,   // the earlier lines stay first, then the run's own whole lines
  Untouched,  // byte for byte what it was
  Absent,     // there is no log file afterwards
  Device,     // still the symbolic link to the device
};

struct BadInput {
  std::string name;
  std::function<void(const Folder&)> prepare;  // host list, log and rights
  std::vector<std::string> args;
  bool asNobody = false;  // run as an unprivileged user that keeps only CAP_NET_RAW
  int runSeconds = 0;     // how long it watches before Enter
  int exitCode = 0;
  std::function<bool(const std::string&)> errIsRight;
  std::string errDescription;
  LogKept log = LogKept::Appended;
  int startLines = 1;  // start lines this run appends
};

std::function<bool(const std::string&)> exactly(const std::string& text) {
  return [text](const std::string& err) { return err == text; };
}

// A long interval leaves the sender asleep past the stop's 3000 ms limit; the
// library then reports that it ends the thread, and nothing else may show.
const std::regex kKillReport(
    "(\\d{4}: +0 +\\d+   nlos2bas\\.cpp \\( +116\\) NThreadBase::waitKill\\(ULONG\\)"
    "  P1 = ### killing thread ###\n)?");
bool quietOrSenderKilled(const std::string& err) { return std::regex_match(err, kKillReport); }

// A host line that does not resolve, as the console shows its text.
struct Refused {
  std::string text;
  int line;
};

// "Invalid address for <text>" for each, every one followed by the line
// that names the host list, the line number and the resolver's reason
// (which depends on the machine's name service).
std::function<bool(const std::string&)> refusedLines(std::vector<Refused> refused) {
  return [refused](const std::string& err) {
    const auto got = e2e::lines(err);
    if (got.size() != 2 * refused.size() || (!err.empty() && err.back() != '\n')) return false;
    for (std::size_t i = 0; i < refused.size(); ++i) {
      const std::string& where = got[2 * i + 1];
      const std::string line = "/karvo.ini line " + std::to_string(refused[i].line) + ": ";
      const std::size_t at = where.find(line);
      if (got[2 * i] != "Invalid address for " + refused[i].text ||
          where.rfind("karvo: /", 0) != 0 || at == std::string::npos ||
          at + line.size() >= where.size()) {
        return false;
      }
    }
    return true;
  };
}

// The pieces of one long line: `pieces` of 119 characters, then the rest.
std::vector<Refused> longLine(char c, std::size_t pieces, std::size_t lastPiece, int line) {
  std::vector<Refused> refused(pieces, Refused{std::string(119, c), line});
  refused.push_back({std::string(lastPiece, c), line});
  return refused;
}

// The open failure of the host list or the log, then the path tried.
std::function<bool(const std::string&)> cannotOpen(const std::string& what,
                                                   const std::string& reason,
                                                   const std::string& file) {
  return [=](const std::string& err) {
    return std::regex_match(err, std::regex("Can't open " + what + ": " + reason +
                                            "\nkarvo: tried /[^\n]*/" + file + "\n"));
  };
}

void listOnly(const Folder& folder, const std::string& content) {
  folder.write("karvo.ini", content);
  folder.write("karvo.log", kEarlierRun);
}

void loopbackList(const Folder& folder) { listOnly(folder, "127.0.0.1\n"); }

// Readable and enterable by the unprivileged user; the log writable by it.
void openToNobody(const Folder& folder) {
  folder.folderMode(fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec);
  if (fs::exists(folder.file("karvo.log"))) {
    fs::permissions(folder.file("karvo.log"), fs::perms::others_write, fs::perm_options::add);
  }
}

constexpr fs::perms kReadOnlyFolder = fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;

BadInput argumentsRow(const std::string& name, std::vector<std::string> args) {
  return {name,
          loopbackList,
          std::move(args),
          false,
          0,
          0,
          quietOrSenderKilled,
          "nothing, or the report that the sleeping sender was ended"};
}

std::vector<BadInput> rows() {
  std::vector<BadInput> table;

  // The host list.
  table.push_back({"HostListIsAFolder",
                   [](const Folder& f) {
                     fs::create_directory(f.file("karvo.ini"));
                     f.write("karvo.log", kEarlierRun);
                   },
                   {},
                   false,
                   0,
                   EISDIR,
                   cannotOpen("KARVO.INI", "Is a directory", "karvo\\.ini"),
                   "the open failure",
                   LogKept::Untouched,
                   0});
  table.push_back({"HostListUnreadableForTheUser",
                   [](const Folder& f) {
                     loopbackList(f);
                     openToNobody(f);
                     f.mode("karvo.ini", fs::perms::none);
                   },
                   {},
                   true,
                   0,
                   EACCES,
                   cannotOpen("KARVO.INI", "Permission denied", "karvo\\.ini"),
                   "the open failure",
                   LogKept::Untouched,
                   0});
  table.push_back({"HostListWithNulBytes",
                   [](const Folder& f) {
                     // A NUL ends the text of its line; a line that starts
                     // with one is empty.
                     const char list[] =
                         "127.0.0.1\0trailing junk\n\0\0\0\n\x01\x02\x03\n127.0.0.2\n";
                     listOnly(f, std::string(list, sizeof list - 1));
                   },
                   kQuickStop, false, 0, 0, refusedLines({{"???", 3}}),
                   "one invalid line, its control bytes as '?'", LogKept::Appended, 1});
  table.push_back({"HundredThousandLinesOfCommentsBlanksAndHosts",
                   [](const Folder& f) {
                     std::string list;
                     for (int i = 0; i < 100000; ++i) {
                       if (i % 400 == 399) {
                         list += "127.0." + std::to_string(i / 400 / 200) + "." +
                                 std::to_string(i / 400 % 200 + 1) + "\n";
                       } else {
                         list += i % 2 == 0 ? ";comment " + std::to_string(i) + "\n" : " \t \n";
                       }
                     }
                     listOnly(f, list);
                   },
                   kQuickStop, false, 0, 0, exactly(""), "nothing", LogKept::Appended, 1});
  table.push_back({"HundredThousandHostLinesFillTheTable",
                   [](const Folder& f) {
                     std::string list;
                     for (int i = 0; i < 100000; ++i) {
                       list += "127.1." + std::to_string(i / 250) + "." +
                               std::to_string(i % 250 + 1) + "\n";
                     }
                     listOnly(f, list);
                   },
                   kQuickStop, false, 0, 0,
                   exactly("KARVO.INI - host table full (256 hosts): line 257 (127.1.1.7) and "
                           "the lines after it are not watched\n"),
                   "the table-full message", LogKept::Appended, 1});
  table.push_back({"HostListIsAnEndlessDevice",
                   [](const Folder& f) { f.write("karvo.log", kEarlierRun); },
                   {"-c", "/dev/zero", "1"},
                   false,
                   0,
                   3000 & 0xFF,
                   exactly("KARVO.INI - longer than 16 MiB: line 1 and the lines after it are "
                           "not read\nKARVO.INI - empty?\n"),
                   "the bound, then the empty list",
                   LogKept::Untouched,
                   0});
  table.push_back({"LinesOfTenThousandCharacters",
                   [](const Folder& f) {
                     // Pieces of 119 characters: each a line of its own; only
                     // the first piece of the second line is a comment.
                     listOnly(f, std::string(10000, 'x') + "\n;" + std::string(9999, 'y') +
                                     "\n127.0.0.1\n");
                   },
                   kQuickStop, false, 0, 0,
                   [](const std::string& err) {
                     std::vector<Refused> refused = longLine('x', 84, 4, 1);
                     const std::vector<Refused> second = longLine('y', 83, 4, 2);
                     refused.insert(refused.end(), second.begin(), second.end());
                     return refusedLines(refused)(err);
                   },
                   "one invalid line per piece", LogKept::Appended, 1});
  table.push_back({"HostListNotUtf8",
                   [](const Folder& f) {
                     listOnly(f,
                              "\xff\xfe\xfd\ncaf\xc3\n\xc0\xaf"
                              "127.0.0.1\n127.0.0.1\n");
                   },
                   kQuickStop, false, 0, 0,
                   refusedLines({{"\xff\xfe\xfd", 1},
                                 {"caf\xc3", 2},
                                 {"\xc0\xaf"
                                  "127.0.0.1",
                                  3}}),
                   "the invalid lines, bytes as they are", LogKept::Appended, 1});

  // The log.
  table.push_back({"MissingLogInReadOnlyFolder",
                   [](const Folder& f) {
                     f.write("karvo.ini", "127.0.0.1\n");
                     f.folderMode(kReadOnlyFolder);
                   },
                   {},
                   true,
                   0,
                   EACCES,
                   cannotOpen("KARVO.LOG", "Permission denied", "karvo\\.log"),
                   "the open failure",
                   LogKept::Absent,
                   0});
  table.push_back({"WritableLogInReadOnlyFolder",
                   [](const Folder& f) {
                     loopbackList(f);
                     openToNobody(f);
                     f.folderMode(kReadOnlyFolder);
                   },
                   {"1", "1"},
                   true,
                   3,
                   0,
                   exactly(""),
                   "nothing",
                   LogKept::Appended,
                   1});
  // A user's own link (run as root, karvo follows no link to its files).
  table.push_back(
      {"LogIsTheFullDevice",
       [](const Folder& f) {
         f.write("karvo.ini", "127.0.0.1\n127.0.0.2\n");
         fs::create_symlink("/dev/full", f.file("karvo.log"));
         f.folderMode(fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
       },
       // Both hosts' appear lines fail to be written.
       {"1", "1"},
       true,
       3,
       0,
       [](const std::string& err) {
         return std::regex_match(err, std::regex("/[^\n]*/karvo\\.log: log lines are being lost: "
                                                 "No space left on device\n"));
       },
       "the loss, said once",
       LogKept::Device,
       0});

  // The command line.
  table.push_back(argumentsRow("HugeInterval", {"99999999999999999999"}));
  table.push_back(argumentsRow("HugeTimeout", {"1", "99999999999999999999"}));
  table.push_back(argumentsRow("NegativeInterval", {"-5"}));
  table.push_back(argumentsRow("NegativeTimeout", {"1", "-1"}));
  table.push_back(argumentsRow("BothAllBitsSet", {"-1", "-1"}));
  table.push_back(argumentsRow("ValueThatWrapsToZero", {"4294967296", "4294967297"}));
  table.push_back({"NotNumbers",
                   loopbackList,
                   {"abc", "1x5"},
                   false,
                   0,
                   0,
                   exactly("karvo: timeout '1x5' read as 1\n"),
                   "the warning for the text behind the digits",
                   LogKept::Appended,
                   1});
  table.push_back(argumentsRow("EmptyTexts", {"", ""}));
  table.push_back(argumentsRow("SignsAndBlanks", {" +1", "\t+2"}));
  table.push_back(argumentsRow("FurtherArgumentsIgnored", {"1", "2", "3", "-9", "x"}));
  return table;
}

class BadInputRun : public testing::TestWithParam<BadInput> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skipReason_ =
          "needs root: runs karvo in a private network namespace, some rows as another user";
    } else if (e2e::runProcess({{"unshare", "--net", "true"}, "", "", ""}).exitCode != 0) {
      skipReason_ = "cannot create a network namespace (unshare --net)";
    }
  }

  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_FALSE(folder_.dir.path().empty());
    fs::copy_file(e2e::karvoBinary(), folder_.file("karvo"));
  }

  // unshare --net, loopback up, optionally down to the unprivileged user,
  // then karvo; Enter after runSeconds.
  e2e::Outcome run(const BadInput& row) const {
    std::vector<std::string> argv{"unshare",
                                  "--net",
                                  "sh",
                                  "-c",
                                  "ip link set lo up || exit 125\n"
                                  "delay=$1; shift\n"
                                  "{ sleep \"$delay\"; echo; } | \"$@\"",
                                  "sh",
                                  std::to_string(row.runSeconds)};
    if (row.asNobody) {
      const std::string id = std::to_string(kNobody);
      argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                               "--inh-caps=+net_raw", "--ambient-caps=+net_raw"});
    }
    argv.push_back(folder_.file("karvo"));
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    return e2e::runProcess({argv, folder_.dir.path(), "", "", 30000 + row.runSeconds * 1000});
  }

  static void expectLog(const BadInput& row, const std::string& logPath) {
    switch (row.log) {
      case LogKept::Absent:
        EXPECT_FALSE(fs::exists(fs::symlink_status(logPath))) << "a log was created";
        return;
      case LogKept::Device:
        ASSERT_TRUE(fs::is_symlink(logPath));
        EXPECT_EQ(fs::read_symlink(logPath), "/dev/full");
        return;
      case LogKept::Untouched:
        EXPECT_EQ(e2e::readFile(logPath), kEarlierRun);
        return;
      case LogKept::Appended:
        break;
    }
    const std::string log = e2e::readFile(logPath);
    ASSERT_EQ(log.substr(0, kEarlierRun.size()), kEarlierRun) << "the earlier lines were damaged";
    const std::string added = log.substr(kEarlierRun.size());
    ASSERT_TRUE(added.empty() || added.back() == '\n') << "the last line is cut: " << added;
    int startLines = 0;
    for (const std::string& line : e2e::lines(added)) {
      const bool start = std::regex_match(line, kStartLine);
      startLines += start ? 1 : 0;
      EXPECT_TRUE(start || std::regex_match(line, kHostLine) || std::regex_match(line, kStopLine))
          << "not a whole line: " << line;
    }
    EXPECT_EQ(startLines, row.startLines);
  }

  Folder folder_;
  static std::string skipReason_;
};

std::string BadInputRun::skipReason_;

TEST_P(BadInputRun, ShowsTheDefinedOutcomeAndKeepsTheLog) {
  const BadInput& row = GetParam();
  row.prepare(folder_);
  const e2e::Outcome outcome = run(row);
  ASSERT_NE(outcome.exitCode, -1) << "did not end in time";
  ASSERT_NE(outcome.exitCode, 125) << "loopback could not be brought up";
  // 128 + n is also what a signal n gives; 184 (status 3000) is the one code above.
  if (row.exitCode < 128) {
    EXPECT_LT(outcome.exitCode, 128) << "ended by a signal\n" << outcome.err;
  }
  EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.err;
  EXPECT_EQ(outcome.out.substr(0, 16), "--- KARVO v0.9 \n");
  EXPECT_TRUE(row.errIsRight(outcome.err))
      << "expected on stderr: " << row.errDescription << "\ngot:\n"
      << outcome.err.substr(0, 2000);
  // Let the test's own cleanup remove what a read-only folder holds.
  fs::permissions(folder_.dir.path(), fs::perms::owner_all, fs::perm_options::add);
  expectLog(row, folder_.file("karvo.log"));
}

INSTANTIATE_TEST_SUITE_P(Karvo, BadInputRun, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<BadInput>& row) {
                           return row.param.name;
                         });

}  // namespace
