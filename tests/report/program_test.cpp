// The installed program as users run it: its inputs (the default file,
// several files in order, stdin, compressed files), its output file and its
// exit codes; the HTML page in a real browser; the metrics through promtool.
#include <zlib.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using report_test::appearLine;
using report_test::disappearLine;
using report_test::startLine;
using report_test::stopLine;

const std::string kProgram = std::string(KARVO_BINARY_DIR) + "/report/karvo-report";

// One run across a rotation: the older file holds the start, the newer the rest.
const std::string kOlder = startLine("Tue Mar  4 09:00:00 2003") +
                           appearLine("gw", "Tue Mar  4 09:00:00 2003") +
                           disappearLine("gw", "Tue Mar  4 09:10:00 2003", 10065);
const std::string kNewer = appearLine("gw", "Tue Mar  4 09:20:00 2003") +
                           appearLine("db", "Tue Mar  4 09:30:00 2003") +
                           stopLine("Tue Mar  4 10:00:00 2003");

class ReportProgram : public report_test::ReportTest {
 protected:
  e2e::Outcome run(std::vector<std::string> arguments, const std::string& input = "") const {
    arguments.insert(arguments.begin(), kProgram);
    e2e::Launch launch;
    launch.argv = std::move(arguments);
    launch.workDir = dir_.path();
    launch.input = input;
    return e2e::runProcess(launch);
  }

  void writeCompressed(const std::string& name, const std::string& content) const {
    gzFile file = gzopen(dir_.file(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, content.data(), static_cast<unsigned>(content.size())),
              static_cast<int>(content.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
  }
};

const std::vector<std::string> kWindow = {"--until", "2003-03-04 10:00", "--format", "json"};

std::vector<std::string> with(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

TEST_F(ReportProgram, ReadsKarvoLogInTheCurrentFolderByDefault) {
  write("karvo.log", kOlder + kNewer);
  const e2e::Outcome outcome = run({"--until", "2003-03-04 10:00"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("gw     83.333        1"), std::string::npos) << outcome.out;
}

TEST_F(ReportProgram, ReadsRotatedAndCompressedFilesInTheOrderGivenAsOneLog) {
  writeCompressed("karvo.log.1.gz", kOlder);
  write("karvo.log", kNewer);
  const e2e::Outcome outcome = run(with(kWindow, {"karvo.log.1.gz", "karvo.log"}));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("\"host\": \"gw\", \"state\": \"up\", \"up_seconds\": 3000, "
                             "\"down_seconds\": 600"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("\"sock_errno\": 10065"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("\"skipped_lines\": 0"), std::string::npos) << outcome.out;
}

TEST_F(ReportProgram, ReadsStandardInputForADash) {
  const e2e::Outcome outcome = run(with(kWindow, {"-"}), kOlder + kNewer);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("\"host\": \"db\""), std::string::npos) << outcome.out;
}

TEST_F(ReportProgram, ReplacesTheOutputFileWholeAndLeavesNoTemporaryFile) {
  write("karvo.log", kOlder + kNewer);
  write("metrics.prom", "old content\n");
  const e2e::Outcome outcome =
      run({"--until", "2003-03-04 10:00", "--format", "prom", "-o", "metrics.prom"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_TRUE(outcome.out.empty());
  const std::string written = e2e::readFile(dir_.file("metrics.prom"));
  EXPECT_EQ(written.rfind("# HELP karvo_host_up ", 0), 0u) << written;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("metrics.prom.tmp")));
}

struct ExitCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  const char* message;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const ExitCase& row, std::ostream* out) { *out << row.name; }

class ReportProgramExit : public ReportProgram, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ReportProgramExit, EndsWithTheCodeAndMessageForTheCase) {
  write("karvo.log", kOlder + kNewer);
  const ExitCase& row = GetParam();
  const e2e::Outcome outcome = run(row.arguments);
  EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.err;
  EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
}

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
                      ExitCase{"OutputInAMissingFolder",
                               {"--until", "2003-03-04 10:00", "-o", "no/such/folder/report.txt"},
                               3,
                               "cannot write"}),
    [](const auto& row) { return std::string(row.param.name); });

// Hosts for the browser and promtool: a name that needs escaping among them.
const std::string kThreeHosts = kOlder + kNewer + startLine("Tue Mar  4 10:30:00 2003") +
                                disappearLine("<b>a&b</b>", "Tue Mar  4 10:30:00 2003", 10113);

std::string toolPath(const char* name) {
  for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(folder) + name;
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

TEST_F(ReportProgram, HtmlPageLoadsInChromiumWithOneTimelineRowPerHost) {
  const std::string chromium = toolPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  write("karvo.log", kThreeHosts);
  const e2e::Outcome report =
      run({"--until", "2003-03-04 11:00", "--format", "html", "-o", "report.html"});
  ASSERT_EQ(report.exitCode, 0) << report.err;

  e2e::Launch launch;
  launch.argv = {chromium,         "--headless",
                 "--no-sandbox",   "--disable-gpu",
                 "--no-first-run", "--user-data-dir=" + dir_.file("profile"),
                 "--dump-dom",     "file://" + dir_.file("report.html")};
  launch.workDir = dir_.path();
  launch.timeoutMs = 120000;
  const e2e::Outcome browser = e2e::runProcess(launch);
  ASSERT_EQ(browser.exitCode, 0) << browser.err;
  const std::string& dom = browser.out;
  const std::regex row("<g class=\"row\" data-host=\"([^\"]*)\"");
  std::vector<std::string> hosts;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it) {
    hosts.push_back((*it)[1]);
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"&lt;b&gt;a&amp;b&lt;/b&gt;", "db", "gw"})) << dom;
  EXPECT_EQ(dom.find("<b>a&"), std::string::npos) << "the host name became markup";
  EXPECT_NE(dom.find("</svg>"), std::string::npos) << "the timeline ends inside the page";
}

TEST_F(ReportProgram, MetricsPassPromtoolsCheck) {
  const std::string promtool = toolPath("promtool");
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus, not installed by the "
                    "test tooling for its size)";
  }
  write("karvo.log", kThreeHosts);
  const e2e::Outcome report =
      run({"--until", "2003-03-04 11:00", "--format", "prom", "-o", "metrics.prom"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  e2e::Launch launch;
  launch.argv = {"/bin/sh", "-c", promtool + " check metrics < metrics.prom"};
  launch.workDir = dir_.path();
  const e2e::Outcome check = e2e::runProcess(launch);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace
