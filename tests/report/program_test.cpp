// The installed program as users run it: its inputs (the default file,
// rotated and compressed files in any order, stdin, broken files), its
// output file and its exit codes; the metrics through promtool.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using report_test::appearLine;
using report_test::disappearLine;
using report_test::startLine;
using report_test::stopLine;

// Starts karvo-report as a separate process in each test's own temporary folder and judges it by
// exit code, stdout, stderr and the files left there. Tests first write logs built from the
// fixture's line builders, then pass relative names to the program through one helper that also
// sets the working folder and stdin. The expected exit codes follow one scheme: 0 for a finished
// report, even with warnings, 1 when an input could not be read in full, 2 for refused arguments
// and 3 when the output could not be written. The log texts are shared constants, so the expected
// seconds and percentages follow from their times.
const std::string kProgram = std::string(KARVO_BINARY_DIR) + "/report/karvo-report";

// One run across a rotation: the older file holds the start, the newer the rest.
const std::string kOlder = startLine("Tue Mar  4 09:00:00 2003") +
                           appearLine("gw", "Tue Mar  4 09:00:00 2003") +
                           disappearLine("gw", "Tue Mar  4 09:10:00 2003", 10065);
// Opens while gw is still down since 09:10 in kOlder, so the ten-minute outage only shows when
// both texts are read as one log. Together they give gw 3000 s up and 600 s down between 09:00 and
// 10:00.
const std::string kNewer = appearLine("gw", "Tue Mar  4 09:20:00 2003") +
                           appearLine("db", "Tue Mar  4 09:30:00 2003") +
                           stopLine("Tue Mar  4 10:00:00 2003");

// File names passed to the program stay relative, because it is started in dir_, the same folder
// that write() and writeCompressed() fill.
class ReportProgram : public report_test::ReportTest {
 protected:
  // Takes the arguments by value because the program's path is inserted in front of them as
  // argv[0]; callers pass only what follows it.
  e2e::Outcome run(std::vector<std::string> arguments, const std::string& input = "") const {
    arguments.insert(arguments.begin(), kProgram);
    e2e::Launch launch;
    launch.argv = std::move(arguments);
    launch.workDir = dir_.path();
    launch.input = input;
    return e2e::runProcess(launch);
  }

  // Returns void because the ASSERT macros need it; a fatal failure here ends this helper, not the
  // calling test's body.
  void writeCompressed(const std::string& name, const std::string& content) const {
    gzFile file = gzopen(dir_.file(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // gzwrite returns the number of uncompressed bytes it took, so it is compared with the size of
    // the content and not with the size of the file.
    ASSERT_EQ(gzwrite(file, content.data(), static_cast<unsigned>(content.size())),
              static_cast<int>(content.size()));
    // gzclose flushes what zlib still buffers and writes the gzip trailer, so a write error may
    // only show in its result.
    ASSERT_EQ(gzclose(file), Z_OK);
  }
};

// Ends at kNewer's stop line, so the figures do not depend on when the test runs.
const std::vector<std::string> kWindow = {"--until", "2003-03-04 10:00", "--format", "json"};

// Puts the file names or further options after the shared ones; the first list is a copy, so
// constants such as kWindow stay unchanged.
std::vector<std::string> with(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// Names no input, so the program has to find karvo.log in its working folder by itself.
TEST_F(ReportProgram, ReadsKarvoLogInTheCurrentFolderByDefault) {
  write("karvo.log", kOlder + kNewer);
  const e2e::Outcome outcome = run({"--until", "2003-03-04 10:00"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // gw is up 09:00 to 09:10 and 09:20 to 10:00: 3000 of 3600 seconds is 83.333 percent, with one
  // outage.
  EXPECT_NE(outcome.out.find("gw     83.333        1"), std::string::npos) << outcome.out;
}

// One log across two rotations: the oldest file is compressed, each file
// ends inside a run or between two, and gw's last outage is still open.
const std::string kRotated2 = startLine("Tue Mar  4 09:00:00 2003") +
                              appearLine("gw", "Tue Mar  4 09:00:00 2003") +
                              appearLine("db", "Tue Mar  4 09:00:01 2003") +
                              disappearLine("gw", "Tue Mar  4 09:10:00 2003", 10065);
// Begins inside gw's first outage and holds the end of one run and the start of the next. The half
// hour from 10:00 to 10:30, when karvo was stopped, counts as neither up nor down.
const std::string kRotated1 =
    appearLine("gw", "Tue Mar  4 09:20:00 2003") + stopLine("Tue Mar  4 10:00:00 2003") +
    startLine("Tue Mar  4 10:30:00 2003") + appearLine("gw", "Tue Mar  4 10:30:00 2003") +
    disappearLine("db", "Tue Mar  4 10:30:00 2003");
// Has no start line of its own: it continues the run begun at 10:30 in kRotated1. With no stop
// line either, gw's outage from 11:30 lasts until the end of the window.
const std::string kRotated0 =
    appearLine("db", "Tue Mar  4 11:00:00 2003") + disappearLine("gw", "Tue Mar  4 11:30:00 2003");

// Uses the report of one unsplit file as the reference and compares the split files' output with
// it byte for byte.
TEST_F(ReportProgram, RotatedFilesGiveTheSameReportInWhateverOrderTheyAreNamed) {
  writeCompressed("karvo.log.2.gz", kRotated2);
  write("karvo.log.1", kRotated1);
  write("karvo.log", kRotated0);
  write("whole.log", kRotated2 + kRotated1 + kRotated0);
  const std::vector<std::string> window = {"--since",          "2003-03-04 09:05", "--until",
                                           "2003-03-04 12:00", "--format",         "json"};
  // The reference is checked against known figures first; otherwise two equally wrong reports
  // would pass the comparison below.
  const e2e::Outcome whole = run(with(window, {"whole.log"}));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  // Counted from 09:05, gw is up 300 + 2400 + 3600 = 6300 seconds and down 600 + 1800 = 2400
  // seconds, the last 1800 being the outage still open at 12:00.
  ASSERT_NE(whole.out.find("\"host\": \"gw\", \"state\": \"down\", \"up_seconds\": 6300, "
                           "\"down_seconds\": 2400"),
            std::string::npos)
      << whole.out;

  std::vector<std::string> files = {"karvo.log", "karvo.log.1", "karvo.log.2.gz"};
  // next_permutation stops after the last order in sorting sequence, so it must start from the
  // sorted one to visit all six.
  std::sort(files.begin(), files.end());
  do {
    SCOPED_TRACE("read as " + files[0] + " " + files[1] + " " + files[2]);
    const e2e::Outcome outcome = run(with(window, files));
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, whole.out);
    // Stderr must stay empty too: files taken in the wrong order would make time go back, which
    // the program reports.
    EXPECT_EQ(outcome.err, "") << "files of one log in any order are no fault";
  } while (std::next_permutation(files.begin(), files.end()));
}

TEST_F(ReportProgram, SaysWhereTwoFilesOverlapInTime) {
  write("karvo.log.1", kOlder + kNewer);
  write("other.log",
        startLine("Tue Mar  4 09:30:00 2003") + appearLine("gw", "Tue Mar  4 09:30:00 2003"));
  const e2e::Outcome outcome = run(with(kWindow, {"other.log", "karvo.log.1"}));
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("karvo-report: other.log:1: time goes back from 2003-03-04 10:00:00 "
                             "to 2003-03-04 09:30:00"),
            std::string::npos)
      << outcome.err;
}

TEST_F(ReportProgram, ATruncatedCompressedFileIsUnreadableFromWhereItBreaksAndTheRestCounts) {
  // Enough lines that the compressed file is cut in the middle of its data.
  std::string older = kOlder;
  // Adds 40 minutes of 30 appear and disappear pairs each, 2400 lines in all. The seconds double
  // as sock_errno, so the added codes run from 0 to 58 and never equal the 10065 in kOlder.
  for (int minute = 20; minute < 60; ++minute) {
    for (int second = 0; second < 60; second += 2) {
      char when[32];
      std::snprintf(when, sizeof when, "Tue Mar  4 09:%02d:%02d 2003", minute, second);
      older += appearLine("gw", when) + disappearLine("gw", when, second);
    }
  }
  writeCompressed("whole.gz", older);
  const std::string packed = e2e::readFile(dir_.file("whole.gz"));
  // Half of the packed bytes leaves a valid gzip header and some data, but neither the end of the
  // data nor the trailer.
  write("karvo.log.1.gz", packed.substr(0, packed.size() / 2));
  write("karvo.log", kNewer);

  const e2e::Outcome outcome = run(with(kWindow, {"karvo.log", "karvo.log.1.gz"}));
  EXPECT_EQ(outcome.exitCode, 1);
  // The line number is left out of the match, since it depends on how much zlib can unpack before
  // the cut.
  EXPECT_NE(outcome.err.find("karvo-report: karvo.log.1.gz: unreadable from line "),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find(" on: compressed data ends early"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.out.find("\"host\": \"db\""), std::string::npos)
      << "the other file is still reported\n"
      << outcome.out;
  // 10065 stands only in the third line of the older log, so finding it shows that lines unpacked
  // before the break were kept.
  EXPECT_NE(outcome.out.find("\"sock_errno\": 10065"), std::string::npos)
      << "the lines before the break are still reported\n"
      << outcome.out;
}

TEST_F(ReportProgram, WarnsAboutEachHostAskedForThatNoLineNames) {
  write("karvo.log", kOlder + kNewer);
  // gw is in the log, nosuch is not, and gw.example.net checks that a longer name is not taken for
  // gw.
  const e2e::Outcome outcome =
      run(with(kWindow, {"--host", "gw", "--host", "nosuch", "--host", "gw.example.net"}));
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("karvo-report: --host nosuch: no line of the log names this host\n"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("--host gw.example.net: no line"), std::string::npos) << outcome.err;
  // The colon matters: without it the search would also hit the warning for gw.example.net.
  EXPECT_EQ(outcome.err.find("--host gw:"), std::string::npos) << outcome.err;
}

TEST_F(ReportProgram, ReadsStandardInputForADashInItsPlaceInTime) {
  // A pipe is read once: its look at the first log line must not lose lines.
  write("older.log", kOlder);
  // Stdin is named first but holds the later part, and its first line is no log line, so its place
  // in time has to come from the second line, 09:20.
  const e2e::Outcome outcome = run(with(kWindow, {"-", "older.log"}), "junk\n" + kNewer);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  // These totals need both inputs: the outage starts in older.log at 09:10 and ends in the piped
  // text at 09:20.
  EXPECT_NE(outcome.out.find("\"host\": \"gw\", \"state\": \"up\", \"up_seconds\": 3000, "
                             "\"down_seconds\": 600"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("\"host\": \"db\""), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "karvo-report: -:1: not a log line, skipped\n");
}

TEST_F(ReportProgram, ReplacesTheOutputFileWholeAndLeavesNoTemporaryFile) {
  write("karvo.log", kOlder + kNewer);
  write("metrics.prom", "old content\n");
  const e2e::Outcome outcome =
      run({"--until", "2003-03-04 10:00", "--format", "prom", "-o", "metrics.prom"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.empty());
  const std::string written = e2e::readFile(dir_.file("metrics.prom"));
  // rfind with position 0 matches only at the very start, so this also shows that the old content
  // is not in front of the metrics.
  EXPECT_EQ(written.rfind("# HELP karvo_host_up ", 0), 0u) << written;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("metrics.prom.tmp")));
}

TEST_F(ReportProgram, RefusesAnOutputThatIsOneOfTheInputsByAnyName) {
  const std::string log = kOlder + kNewer;
  write("karvo.log", log);
  // A hard link is a second name for the same inode, a symbolic link resolves to it, and
  // ./karvo.log is another spelling; comparing the names as text would miss all three.
  ASSERT_EQ(::link(dir_.file("karvo.log").c_str(), dir_.file("hard.log").c_str()), 0);
  ASSERT_EQ(::symlink("karvo.log", dir_.file("soft.log").c_str()), 0);
  for (const char* output : {"karvo.log", "hard.log", "soft.log", "./karvo.log"}) {
    SCOPED_TRACE(std::string("-o ") + output);
    const e2e::Outcome outcome = run({"-o", output, "karvo.log"});
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_NE(outcome.err.find("is the input karvo.log; nothing written"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(e2e::readFile(dir_.file("karvo.log")), log) << "the log is as it was";
  }
  // The same output name is accepted here because the log's text arrives through stdin and
  // karvo.log is not an input, so it may be replaced.
  const e2e::Outcome fromStdin = run({"-o", "karvo.log", "-"}, log);
  EXPECT_EQ(fromStdin.exitCode, 0) << "stdin here is a pipe, not the log\n" << fromStdin.err;
}

TEST_F(ReportProgram, LeavesTheOutputAsItWasWhenNoInputCouldBeRead) {
  write("report.txt", "last week's report\n");
  // Both inputs are missing, unlike the MissingInput row below, where one readable file is enough
  // for a report.
  const e2e::Outcome outcome = run({"-o", "report.txt", "missing.log", "also-missing.log"});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.err.find("no input could be read; report.txt left as it is"), std::string::npos)
      << outcome.err;
  EXPECT_EQ(e2e::readFile(dir_.file("report.txt")), "last week's report\n");
}

TEST_F(ReportProgram, NeverWritesThroughALinkPlantedBesideTheOutput) {
  write("karvo.log", kOlder + kNewer);
  write("victim", "not yours\n");
  // The names a predictable temporary file would have.
  for (const char* planted : {"report.txt.tmp", ".report.txt.tmp", ".report.txt.XXXXXX"}) {
    // Each link leads to victim, so opening one of these names for writing without refusing links
    // would change victim's content.
    ASSERT_EQ(::symlink(dir_.file("victim").c_str(), dir_.file(planted).c_str()), 0);
  }
  const e2e::Outcome outcome = run({"--until", "2003-03-04 10:00", "-o", "report.txt"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(e2e::readFile(dir_.file("victim")), "not yours\n");
  EXPECT_NE(e2e::readFile(dir_.file("report.txt")).find("gw "), std::string::npos);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++files;
  }
  // The six are karvo.log, victim, the three links and report.txt.
  EXPECT_EQ(files, 6u) << "no temporary file is left behind";
}

TEST_F(ReportProgram, ANewOutputGetsWhatTheUmaskAllowsAndAReplacedOneKeepsItsPermissionsAndOwner) {
  write("karvo.log", kOlder + kNewer);
  const e2e::Outcome created = run({"--until", "2003-03-04 10:00", "-o", "new.txt"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  // The umask can only be read by setting it, so it is set to 0 for a moment and put back by the
  // next call.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat status {};
  ASSERT_EQ(::stat(dir_.file("new.txt").c_str(), &status), 0);
  // With a umask of 022, for example, 0666 & ~022 gives 0644.
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << "readable by whoever the umask lets read it";

  write("kept.txt", "old\n");
  // Under the common umask 022 a new file would get 0644, so 0640 afterwards shows that the old
  // mode was carried over.
  ASSERT_EQ(::chmod(dir_.file("kept.txt").c_str(), 0640), 0);
  // Root replacing another user's report leaves it that user's.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  // Only root may give a file to another user, so the owner is checked only when the tests run as
  // root.
  if (root) {
    ASSERT_EQ(::chown(dir_.file("kept.txt").c_str(), kNobody, kNobody), 0);
  }
  const e2e::Outcome replaced = run({"--until", "2003-03-04 10:00", "-o", "kept.txt"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  ASSERT_EQ(::stat(dir_.file("kept.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, kNobody);
  }
}

TEST_F(ReportProgram, WritesIntoAPipeNamedAsTheOutputAsItIs) {
  write("karvo.log", kOlder + kNewer);
  // /dev/stdout has to be written in place: the report must arrive in the captured stdout, which a
  // new file put under that name would not do.
  const e2e::Outcome outcome = run({"--until", "2003-03-04 10:00", "-o", "/dev/stdout"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("gw     83.333        1"), std::string::npos) << outcome.out;
}

// One command line with the result it must give. The name becomes part of the test's name, so it
// must be unique and hold only letters, digits and underscores; message is a part of stderr, not
// the whole text.
struct ExitCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  const char* message;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const ExitCase& row, std::ostream* out) { *out << row.name; }

class ReportProgramExit : public ReportProgram, public ::testing::WithParamInterface<ExitCase> {};

// Writes karvo.log for every row, since rows such as OutputOnAFullDisk name no input and rely on
// the default file.
TEST_P(ReportProgramExit, EndsWithTheCodeAndMessageForTheCase) {
  write("karvo.log", kOlder + kNewer);
  const ExitCase& row = GetParam();
  const e2e::Outcome outcome = run(row.arguments);
  EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.err;
  EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
}

// /dev/full fails every write with "No space left on device", which tests a full disk without
// filling one. The last row matches only "cannot write", leaving the reason open.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportProgramExit,
    ::testing::Values(ExitCase{"MissingInputStillReportsTheOthers",
                               {"--until", "2003-03-04 10:00", "missing.log", "karvo.log"},
                               1,
                               "cannot read missing.log"},
                      ExitCase{"UnknownFormat", {"--format", "xml"}, 2, "unknown format 'xml'"},
                      ExitCase{"UnknownOption", {"--colour"}, 2, "unknown option '--colour'"},
                      ExitCase{"SinceNotATime", {"--since", "yesterday"}, 2, "--since: not a time"},
                      ExitCase{"SinceAfterUntil",
                               {"--since", "2003-03-05", "--until", "2003-03-04"},
                               2,
                               "--since is after --until"},
                      ExitCase{"OptionWithoutValue", {"--host"}, 2, "--host needs a value"},
                      ExitCase{
                          "UnknownPeriod", {"--by", "hour"}, 2, "--by: not day, week or month"},
                      ExitCase{"ThresholdAboveAHundred",
                               {"--threshold", "101"},
                               2,
                               "--threshold: not a percentage from 0 to 100"},
                      ExitCase{"OutputOnAFullDisk",
                               {"--until", "2003-03-04 10:00", "-o", "/dev/full"},
                               3,
                               "cannot write /dev/full: No space left on device"},
                      ExitCase{"OutputInAMissingFolder",
                               {"--until", "2003-03-04 10:00", "-o", "no/such/folder/report.txt"},
                               3,
                               "cannot write"}),
    [](const auto& row) { return std::string(row.param.name); });

// Hosts for promtool: a name that needs escaping among them.
const std::string kThreeHosts = kOlder + kNewer + startLine("Tue Mar  4 10:30:00 2003") +
                                disappearLine("<b>a&b</b>", "Tue Mar  4 10:30:00 2003", 10113);

// Returns the first match in three fixed folders without looking at PATH, or an empty string when
// there is none. The folders hold no spaces, so the path can go into a shell command unquoted.
std::string toolPath(const char* name) {
  for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(folder) + name;
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

TEST_F(ReportProgram, MetricsPassPromtoolsCheck) {
  const std::string promtool = toolPath("promtool");
  if (promtool.empty()) {
    // GTEST_SKIP returns from the test body, so nothing below runs without promtool.
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus, not installed by the "
                    "test tooling for its size)";
  }
  write("karvo.log", kThreeHosts);
  const e2e::Outcome report =
      run({"--until", "2003-03-04 11:00", "--format", "prom", "-o", "metrics.prom"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  e2e::Launch launch;
  // promtool reads the metrics from its stdin, so a shell is used for the redirection;
  // metrics.prom is found through workDir.
  launch.argv = {"/bin/sh", "-c", promtool + " check metrics < metrics.prom"};
  launch.workDir = dir_.path();
  const e2e::Outcome check = e2e::runProcess(launch);
  // promtool ends with a nonzero code for text it cannot parse and also for lint complaints, so
  // both fail the test.
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace
