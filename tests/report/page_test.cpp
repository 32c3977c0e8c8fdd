// The HTML page in a real browser (headless Chromium), at a desktop width of
// 1280 and a phone's 390 pixels and in dark mode: what comes first, the
// order of rows and the sorting of the table, the tooltips' figures against
// the report's own, the colours as the browser computes them (also as people
// with red-green colour blindness see them) and the sizes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace {

using report_test::appearLine;
using report_test::disappearLine;
using report_test::startLine;

// The program comes from the build tree and the check script from the source tree; the build has
// to define both directories as string literals.
const std::string kProgram = std::string(KARVO_BINARY_DIR) + "/report/karvo-report";
const std::string kCheckScript = std::string(KARVO_SOURCE_DIR) + "/tests/report/page_check.js";

// Takes a time of day as HH:MM:SS. The two blanks before the 4 belong to the log's format, which
// pads the day to two columns.
std::string at(const char* time) { return std::string("Tue Mar  4 ") + time + " 2003"; }

// Ten minutes. The first run has no stop line and ends at its last line,
// 09:05:00; nothing is watched until the second run starts at 09:06:00.
// flappy's changes fall on odd seconds inside the two-second columns, with
// outages of one second among them; gw has two outages wide enough to see.
const std::string kLog =
    startLine(at("09:00:00")) + appearLine("gw", at("09:00:00")) +
    appearLine("flappy", at("09:00:01")) + appearLine("10.0.0.10", at("09:00:02")) +
    appearLine("<b>a&b</b>", at("09:00:03")) + disappearLine("10.0.0.9", at("09:00:05"), 10065) +
    disappearLine("gw", at("09:00:30")) + appearLine("gw", at("09:01:30")) +
    disappearLine("gw", at("09:01:40"), 10065) + disappearLine("flappy", at("09:02:17"), 10065) +
    appearLine("gw", at("09:02:20")) + appearLine("flappy", at("09:02:50")) +
    disappearLine("flappy", at("09:03:01")) + appearLine("flappy", at("09:03:02")) +
    appearLine("gw", at("09:05:00")) + startLine(at("09:06:00")) +
    appearLine("gw", at("09:06:00")) + appearLine("10.0.0.10", at("09:06:01")) +
    disappearLine("10.0.0.9", at("09:06:01")) + appearLine("quiet", at("09:06:02")) +
    appearLine("flappy", at("09:06:03")) + disappearLine("flappy", at("09:07:33")) +
    appearLine("flappy", at("09:07:34"));

// Ends the window ten minutes after the first log line. The HTML and the JSON report are both made
// with these arguments, which is what allows their figures to be compared.
const std::vector<std::string> kWindow = {"--until", "2003-03-04 09:10"};

using Results = std::map<std::string, std::string>;

// One way to look at the page; the width is that of the frame the page is shown in, in CSS pixels.
struct View {
  int width;
  bool dark;
};

// The first path that exists wins. An empty result makes the whole suite skip instead of fail.
std::string chromiumPath() {
  for (const char* path : {"/usr/bin/chromium", "/usr/local/bin/chromium", "/snap/bin/chromium"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

// Undoes the escaping that the browser applies when it writes the DOM out as HTML.
std::string unescapeHtml(std::string text) {
  static const std::array<std::pair<const char*, const char*>, 6> kEntities = {{
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&#39;", "'"},
      {"&nbsp;", "\u00a0"},
      {"&amp;", "&"},  // last, so that "&amp;lt;" stays "&lt;"
  }};
  for (const auto& [entity, plain] : kEntities) {
    // The search goes on behind the text just put in, so nothing is unescaped twice: "&amp;amp;"
    // becomes "&amp;" and stays so.
    for (std::size_t at = text.find(entity); at != std::string::npos;
         at = text.find(entity, at + std::string_view(plain).size())) {
      text.replace(at, std::string_view(entity).size(), plain);
    }
  }
  return text;
}

// "key=value" lines; a value's line ends and backslashes come escaped.
Results parseResults(const std::string& dom) {
  Results results;
  const std::string open = "<pre id=\"results\">";
  const std::size_t begin = dom.find(open);
  const std::size_t end = dom.find("</pre>", begin);
  // Without the element the result is empty, which view() reports as a failure together with the
  // DOM. A search from npos finds nothing, so a missing start also leaves the end missing.
  if (begin == std::string::npos || end == std::string::npos) return results;
  std::istringstream lines(
      unescapeHtml(dom.substr(begin + open.size(), end - begin - open.size())));
  for (std::string line; std::getline(lines, line);) {
    // The first equals sign ends the key, so a value may contain more of them but a key may not.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value;
    for (std::size_t i = equals + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // The index moves on in the condition, which is evaluated before either branch, so line[i]
        // in the last branch is already the character after the backslash. A backslash and an n
        // give a line end, two backslashes give one, and a single backslash at the very end is
        // kept by the other branch.
        value += line[++i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    results[line.substr(0, equals)] = value;
  }
  return results;
}

// Gives one part more than there are separators, and empty parts are kept: "a||b" split at "|"
// gives "a", "" and "b". An empty text gives one empty part. The separator must not be empty, or
// the loop would never move forward.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at = text.find(separator); at != std::string::npos;
       at = text.find(separator, from)) {
    parts.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
  parts.push_back(text.substr(from));
  return parts;
}

// Colour maths: sRGB as the browser computes it, relative luminance and the
// contrast ratio, and the simulation of protanopia and deuteranopia
// (Machado, Oliveira and Fernandes 2009, full severity, on linear light).
using Linear = std::array<double, 3>;
using Matrix = std::array<Linear, 3>;

// Each row gives one channel of the colour as seen, from red, green and blue in that order. The
// rows add up to about 1, so white and greys stay as they are.
const Matrix kProtanopia = {{{0.152286, 1.052583, -0.204868},
                             {0.114503, 0.786281, 0.099216},
                             {-0.003882, -0.048116, 1.051998}}};
const Matrix kDeuteranopia = {{{0.367322, 0.860646, -0.227968},
                               {0.280085, 0.672501, 0.047413},
                               {-0.011820, 0.042940, 0.968881}}};

// Reads the form with commas, such as "rgb(10, 20, 30)", and ignores an alpha value. A text in
// another form fails the test but still returns a colour, black, because EXPECT does not stop the
// function.
Linear linearOf(const std::string& css) {
  Linear colour{};
  const std::regex rgb(R"(rgba?\((\d+), (\d+), (\d+))");
  std::smatch parts;
  EXPECT_TRUE(std::regex_search(css, parts, rgb)) << css << " is a colour";
  // After a failed search there are no groups to read; the test on the size keeps the loop from
  // converting an empty text, which would throw.
  for (std::size_t i = 0; i < 3 && parts.size() > 3; ++i) {
    const double value = std::stod(parts[i + 1]) / 255.0;
    // Undoes the sRGB curve, which is a straight line near black: 10 / 255 = 0.039 is divided by
    // 12.92, while brighter values take the power.
    colour[i] = value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  }
  return colour;
}

Linear seenWith(const Matrix& matrix, const Linear& colour) {
  Linear seen{};
  for (std::size_t row = 0; row < 3; ++row) {
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) sum += matrix[row][i] * colour[i];
    // The simulation can leave the range of a screen. Pure green seen with protanopia gives 1.05
    // for red and -0.05 for blue, which become 1 and 0.
    seen[row] = std::clamp(sum, 0.0, 1.0);
  }
  return seen;
}

// Expects linear values, not the 0 to 255 of CSS. The weights add up to 1, so white gives 1 and
// black 0.
double luminance(const Linear& colour) {
  return 0.2126 * colour[0] + 0.7152 * colour[1] + 0.0722 * colour[2];
}

double contrast(const Linear& a, const Linear& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Reads "HH:MM:SS" with an optional count of days in front: "1d 02:03:04" is 86400 + 7384 = 93784.
long long secondsOf(const std::string& duration) {
  long long days = 0;
  std::string clock = duration;
  if (const std::size_t d = duration.find("d "); d != std::string::npos) {
    days = std::stoll(duration.substr(0, d));
    clock = duration.substr(d + 2);
  }
  const auto parts = split(clock, ":");
  // A text without three parts gives -1, which no real duration has; parts that are not numbers
  // throw from stoll.
  if (parts.size() != 3) return -1;
  return days * 86400 + std::stoll(parts[0]) * 3600 + std::stoll(parts[1]) * 60 +
         std::stoll(parts[2]);
}

// One column's tooltip: host, "from – to", then the figures.
struct ColumnTip {
  std::string from;
  std::string to;
  long long down = 0;
  long long up = 0;
  long long unknown = 0;
  long long outages = 0;
};

// Failures here are recorded but do not end the test, so the function still has to return
// something for a tooltip it cannot read.
ColumnTip parseTip(const std::string& text) {
  ColumnTip tip;
  const auto lines = split(text, "\n");
  EXPECT_EQ(lines.size(), 3u) << text;
  // Needed besides the check above it, since the lines are read by index below.
  if (lines.size() != 3) return tip;
  // The dash is an en dash with blanks around it. If it is missing, both ends stay empty and the
  // caller's comparison of the times fails.
  const auto range = split(lines[1], " – ");
  if (range.size() == 2) {
    tip.from = range[0];
    tip.to = range[1];
  }
  // The groups are the time down, the number of outages, the time up and the time unknown. "down
  // 00:00:01 in 1 outage · up 00:00:01" gives 1, 1, 1 and no unknown group. The optional second
  // word in a duration makes room for the days, as in "1d 02:03:04".
  const std::regex figures(
      R"(^down (\S+(?: \S+)?) ?(?:in (\d+) outages?)? · up (\S+(?: \S+)?)(?: · unknown (.+))?$)");
  std::smatch parts;
  EXPECT_TRUE(std::regex_match(lines[2], parts, figures)) << lines[2];
  // If the line did not match, the groups are empty and the times down and up become -1.
  tip.down = secondsOf(parts[1]);
  tip.outages = parts[2].matched ? std::stoll(parts[2]) : 0;
  tip.up = secondsOf(parts[3]);
  tip.unknown = parts[4].matched ? secondsOf(parts[4]) : 0;
  return tip;
}

// The report is made once for the suite, in a temporary folder. The tests then read what the
// browser found through view() and the report's own figures through json(). The state is static
// because GoogleTest creates a new fixture object for each test.
class ReportPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chromium_ = chromiumPath();
    // Leaves folder_ null. That does no harm because SetUp skips each test before its body could
    // use the folder.
    if (chromium_.empty()) return;
    folder_ = std::make_unique<e2e::TempDir>();
    e2e::writeFile(folder_->file("karvo.log"), kLog);
    // The output names are relative and land in the temporary folder, because run() starts the
    // program there.
    for (const char* format : {"html", "json"}) {
      std::vector<std::string> argv = {kProgram, "--format", format, "-o",
                                       std::string("report.") + format};
      argv.insert(argv.end(), kWindow.begin(), kWindow.end());
      const e2e::Outcome outcome = run(argv);
      ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    }
    // The script must lie beside the check page, which loads it by its bare name.
    std::filesystem::copy_file(kCheckScript, folder_->file("page_check.js"));
  }
  static void TearDownTestSuite() {
    folder_.reset();
    views_.clear();
  }

  // The skip has to be here and not in SetUpTestSuite, so that each test is reported as skipped
  // with the reason.
  void SetUp() override {
    if (chromium_.empty()) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  }

  // Runs a command in the temporary folder, so folder_ must be set. The zone object lives until
  // the function returns and so covers the whole run of the process, which may take up to two
  // minutes.
  static e2e::Outcome run(const std::vector<std::string>& argv) {
    const report_test::ZoneScope utc("UTC");
    e2e::Launch launch;
    launch.argv = argv;
    launch.workDir = folder_->path();
    launch.timeoutMs = 120000;
    return e2e::runProcess(launch);
  }

  // The page's findings at a width, computed once for the suite.
  static const Results& view(View wanted) {
    // A name such as "1280-light" identifies the view in the map, in the check page, in the
    // browser's profile and in the kept results, so anything added to View has to go into it too.
    const std::string name = std::to_string(wanted.width) + (wanted.dark ? "-dark" : "-light");
    if (const auto found = views_.find(name); found != views_.end()) return found->second;
    // The report is loaded in a frame, and the frame's width is what its layout and media queries
    // see. That way 390 pixels can be checked in a browser window of 1320, which also has room for
    // the 1280 of the desktop view.
    e2e::writeFile(folder_->file("check-" + name + ".html"),
                   "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
                   "<body style=\"margin:0\"><iframe id=\"page\" src=\"report.html\" "
                   "style=\"border:0;width:" +
                       std::to_string(wanted.width) +
                       "px;height:900px\"></iframe>"
                       "<script src=\"page_check.js\"></script></body></html>\n");
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + folder_->file("profile-" + name),
                                     "--allow-file-access-from-files",
                                     "--window-size=1320,1000",
                                     "--virtual-time-budget=20000"};
    if (wanted.dark) argv.emplace_back("--force-dark-mode");
    // Prints the DOM as it stands after the scripts have run, which includes the element with the
    // results.
    argv.emplace_back("--dump-dom");
    argv.push_back("file://" + folder_->file("check-" + name + ".html"));
    const std::string dom = browse(name, argv);
    Results results = parseResults(dom);
    // A failure is recorded, yet the results are stored all the same. A test that then asks for a
    // missing key gets an exception from at().
    EXPECT_FALSE(results.empty()) << "the page check wrote no results\n" << dom;
    EXPECT_EQ(results.count("error"), 0u) << results["error"];
    // The reference stays valid while other views are added, since a std::map does not move its
    // elements. Tests that compare two views rely on this.
    return views_[name] = std::move(results);
  }

  // Each test runs in a process of its own, so what the browser found is
  // kept in the build tree under a key of everything it depends on (the
  // page, the check, the view, the browser): the suite starts Chromium about
  // once per view.
  static std::string browse(const std::string& name, const std::vector<std::string>& argv) {
    // Size and time of change stand for the browser's version, so an updated Chromium leads to a
    // new key without being started to ask.
    const std::string stamp =
        std::to_string(std::filesystem::file_size(chromium_)) + "-" +
        std::to_string(std::filesystem::last_write_time(chromium_).time_since_epoch().count());
    const std::size_t key = std::hash<std::string>{}(e2e::readFile(folder_->file("report.html")) +
                                                     e2e::readFile(kCheckScript) + name + stamp);
    const std::string cache = std::string(KARVO_BINARY_DIR) + "/tests/report-page-views";
    const std::string path = cache + "/" + name + "-" + std::to_string(key) + ".html";
    // A kept result is used without starting the browser. An input that is not part of the key,
    // such as a new browser flag, would not be noticed here.
    if (std::filesystem::exists(path)) return e2e::readFile(path);
    const e2e::Outcome outcome = run(argv);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // Output without results is not kept, so a crash or a timeout is tried again by the next test
    // and not repeated from the file.
    if (outcome.exitCode == 0 && outcome.out.find("<pre id=\"results\">") != std::string::npos) {
      std::filesystem::create_directories(cache);
      // The process id keeps two tests that run side by side from writing to the same temporary
      // file.
      const std::string written = path + "." + std::to_string(::getpid());
      e2e::writeFile(written, outcome.out);
      std::filesystem::rename(written, path);  // whole or not at all for a test beside us
    }
    return outcome.out;
  }

  // Read at the first call and kept until the process ends. The regex iterators in the tests point
  // into this string, so it is returned by reference and not as a copy.
  static const std::string& json() {
    static const std::string text = e2e::readFile(folder_->file("report.json"));
    return text;
  }

  static std::string chromium_;
  static std::unique_ptr<e2e::TempDir> folder_;
  // The findings by view name; view() fills it as tests ask for them.
  static std::map<std::string, Results> views_;
};

std::string ReportPage::chromium_;
std::unique_ptr<e2e::TempDir> ReportPage::folder_;
std::map<std::string, Results> ReportPage::views_;

constexpr View kDesktop{1280, false};
constexpr View kPhone{390, false};
// Has the desktop's width, so that it differs from kDesktop in the colour scheme alone.
constexpr View kDark{1280, true};

TEST_F(ReportPage, SaysFirstWhatTheWindowHoldsThenShowsTheTimelineTheHostsAndTheOutages) {
  const Results& page = view(kDesktop);
  EXPECT_EQ(page.at("order"), "title|summary|Timeline|Hosts|Outages");
  EXPECT_EQ(page.at("viewport"), "1");
  EXPECT_EQ(page.at("notes"),
            "The run started 2003-03-04 09:00:00 ended without a stop line, last line at "
            "2003-03-04 09:05:00.|The run started 2003-03-04 09:06:00 has no stop line yet, "
            "last line at 2003-03-04 09:07:34.");
}

TEST_F(ReportPage, ListsHostsWorstFirstAndSortsTheTableByAClickedHeading) {
  const Results& page = view(kDesktop);
  const std::string worstFirst = "10.0.0.9|gw|flappy|10.0.0.10|<b>a&b</b>|quiet";
  EXPECT_EQ(page.at("timeline.rows"), worstFirst);
  EXPECT_EQ(page.at("table.rows"), worstFirst);
  EXPECT_EQ(page.at("table.rows.byName"), "10.0.0.9|10.0.0.10|<b>a&b</b>|flappy|gw|quiet")
      << "addresses sort as numbers, before names";
  EXPECT_EQ(page.at("table.rows.byNameDescending"),
            "quiet|gw|flappy|<b>a&b</b>|10.0.0.10|10.0.0.9");
  EXPECT_EQ(page.at("table.rows.byAvailability"), "10.0.0.9|gw|flappy|quiet|<b>a&b</b>|10.0.0.10")
      << "hosts of equal availability keep the order they had";
}

TEST_F(ReportPage, ColumnTooltipsGiveEachHostsTimeToTheSecondWithoutGapsOrMergedOutages) {
  const Results& page = view(kDesktop);
  const int columns = std::stoi(page.at("columns"));
  EXPECT_EQ(columns, 300) << "ten minutes in columns of two seconds";
  // Takes the host, the seconds up and the seconds down from the JSON report. It relies on the
  // order of the fields and on each host being on one line, as a dot does not match a line end.
  const std::regex figures(R"re("host": "([^"]*)", "state": "\w+", "up_seconds": (\d+), )re"
                           R"re("down_seconds": (\d+), "unknown_seconds": \d+, .*"outages": \[)re");
  std::size_t hosts = 0;
  for (auto it = std::sregex_iterator(json().begin(), json().end(), figures);
       it != std::sregex_iterator(); ++it, ++hosts) {
    const std::string host = (*it)[1];
    SCOPED_TRACE(host);
    // The tooltips contain line ends, so the check joins them with a broken bar instead.
    const auto tips = split(page.at("tips." + host), "\u00a6");
    ASSERT_EQ(tips.size(), static_cast<std::size_t>(columns));
    long long up = 0;
    long long down = 0;
    std::string previousEnd = "2003-03-04 09:00:00";
    for (const std::string& text : tips) {
      // Searching backwards from position 0 can match nowhere but at the start, so this asks
      // whether the tooltip begins with the host's name.
      ASSERT_EQ(text.rfind(host + "\n", 0), 0u) << text;
      const ColumnTip tip = parseTip(text);
      EXPECT_EQ(tip.from, previousEnd) << "columns follow each other without a gap";
      // The parts must fill the two seconds of the column, so rounding may neither lose nor add a
      // second.
      EXPECT_EQ(tip.down + tip.up + tip.unknown, 2) << text;
      // Two seconds have room for two outages at most, and a column without time down must not
      // count one.
      EXPECT_LE(tip.outages, tip.down > 0 ? 2 : 0) << text;
      previousEnd = tip.to;
      up += tip.up;
      down += tip.down;
    }
    EXPECT_EQ(previousEnd, "2003-03-04 09:10:00");
    // The columns together must give the report's own totals, so nothing is lost or counted twice
    // between them.
    EXPECT_EQ(up, std::stoll((*it)[2]));
    EXPECT_EQ(down, std::stoll((*it)[3]));
  }
  // Without this the test would pass if the pattern matched no host and the loop never ran.
  EXPECT_EQ(hosts, 6u);
  EXPECT_EQ(page.at("hitTargets"), "hit|outage|unwatched")
      << "the pointer meets a column, an outage or the unwatched time, never the picture";
  // 09:02:16-09:02:18 holds one second up and the first second of an outage.
  const ColumnTip change = parseTip(split(page.at("tips.flappy"), "\u00a6")[68]);
  EXPECT_EQ(change.from, "2003-03-04 09:02:16");
  EXPECT_EQ(change.up, 1);
  EXPECT_EQ(change.down, 1);
  EXPECT_EQ(change.unknown, 0) << "no unknown sliver at a change";
}

// gw's two outages are ten seconds apart, five columns, so elements drawn for them must stay
// separate. The elements are compared as whole texts, with the cause only where the log gives one.
TEST_F(ReportPage, AnOutageWideEnoughToSeeHasItsOwnElementAndTooltip) {
  const auto outages = split(view(kDesktop).at("outages"), "|");
  EXPECT_NE(std::find(outages.begin(), outages.end(),
                      "gw: down 2003-03-04 09:00:30 – 2003-03-04 09:01:30 (00:01:00)"),
            outages.end())
      << view(kDesktop).at("outages");
  EXPECT_NE(std::find(outages.begin(), outages.end(),
                      "gw: down 2003-03-04 09:01:40 – 2003-03-04 09:02:20 (00:00:40), "
                      "sock_errno 10065"),
            outages.end())
      << "each outage its own tooltip, never one across both\n"
      << view(kDesktop).at("outages");
  // flappy was down from 09:03:01 to 09:03:02, half a column. The column's tooltip still counts
  // such an outage, as the test above shows.
  for (const std::string& outage : outages) {
    EXPECT_EQ(outage.find("flappy: down 2003-03-04 09:03:01"), std::string::npos)
        << "a one-second outage is too narrow for an element of its own";
  }
}

TEST_F(ReportPage, MarksTheUnwatchedTimeAfterARunWithoutAStopLine) {
  const Results& page = view(kDesktop);
  EXPECT_EQ(page.at("unwatched"),
            "karvo ended without a stop line after its last line at 2003-03-04 09:05:00; "
            "nothing was watched until its next start at 2003-03-04 09:06:00");
  EXPECT_NE(page.at("legend").find("after a run that ended without a stop line"),
            std::string::npos);
}

// The simulated colours are compared as well, because two colours that differ clearly in normal
// vision can come close in luminance when red or green is seen weakly.
TEST_F(ReportPage, UpAndDownKeepAContrastOfThreeToOneInEveryVisionAndThePictureUsesThem) {
  const Results& page = view(kDesktop);
  const Linear up = linearOf(page.at("colour.up"));
  const Linear down = linearOf(page.at("colour.down"));
  EXPECT_GE(contrast(up, down), 3.0);
  EXPECT_GE(contrast(seenWith(kProtanopia, up), seenWith(kProtanopia, down)), 3.0);
  EXPECT_GE(contrast(seenWith(kDeuteranopia, up), seenWith(kDeuteranopia, down)), 3.0);
  EXPECT_EQ(page.at("pixel.10.0.0.10"), page.at("colour.up")) << "the picture's up is the legend's";
  EXPECT_EQ(page.at("pixel.10.0.0.9"), page.at("colour.down"));
  EXPECT_EQ(page.at("pixel.quiet"), "none") << "a host not watched at 09:04 leaves the row empty";
}

TEST_F(ReportPage, FitsAPhoneScreenWithOnlyTheTimelineScrollingInItsOwnBox) {
  for (const View& width : {kPhone, kDesktop}) {
    const Results& page = view(width);
    SCOPED_TRACE(std::to_string(width.width) + " pixels wide");
    // Confirms that the frame really has the width asked for; otherwise the check of the scroll
    // width would say little.
    EXPECT_EQ(page.at("page.width"), std::to_string(width.width));
    EXPECT_LE(std::stoi(page.at("page.scrollWidth")), width.width)
        << "the page never scrolls sideways";
  }
  // A scroll width above the client width means that the content is wider than its box, so the
  // timeline scrolls there and not the page.
  EXPECT_GT(std::stoi(view(kPhone).at("timeline.box.scrollWidth")),
            std::stoi(view(kPhone).at("timeline.box.clientWidth")));
  EXPECT_LE(std::stoi(view(kDesktop).at("timeline.box.scrollWidth")),
            std::stoi(view(kDesktop).at("timeline.box.clientWidth")))
      << "on a desktop the whole timeline is in view";
}

TEST_F(ReportPage, FollowsTheSystemsDarkModeWithReadableText) {
  for (const View& mode : {kDesktop, kDark}) {
    const Results& page = view(mode);
    SCOPED_TRACE(mode.dark ? "dark" : "light");
    const Linear background = linearOf(page.at("colour.background"));
    // Compares two truth values, so a light background in dark mode fails just as a dark one in
    // light mode does.
    EXPECT_EQ(luminance(background) < 0.05, mode.dark) << page.at("colour.background");
    EXPECT_GE(contrast(background, linearOf(page.at("colour.text"))), 7.0);
    EXPECT_GE(contrast(background, linearOf(page.at("colour.timelineText"))), 7.0);
  }
}

TEST_F(ReportPage, AxisTicksSuitTheSpanAndNoLabelRepeats) {
  // One tick for each full minute inside the window; its two ends, 09:00 and 09:10, get no label.
  EXPECT_EQ(view(kDesktop).at("ticks"), "09:01|09:02|09:03|09:04|09:05|09:06|09:07|09:08|09:09");
}

}  // namespace
