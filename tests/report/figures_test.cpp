// The figures a report gives for fixture logs, worked out by hand.
#include <ostream>
#include <sstream>
#include <string>

#include "formats.h"
#include "localtime.h"
#include "report_fixture.h"

namespace {

using report::HostState;
using report_test::appearLine;
using report_test::disappearLine;
using report_test::startLine;
using report_test::stopLine;

class ReportFigures : public report_test::ReportTest {};

// Three runs: the first ends at its stop line, the second has none and ends
// at its latest line (x's appear at 11:45:00, written before gw's last line),
// the third lasts until the end of the window.
const std::string kRestarts =
    startLine("Tue Mar  4 09:00:00 2003") + appearLine("gw", "Tue Mar  4 09:00:00 2003") +
    disappearLine("x", "Tue Mar  4 09:00:00 2003", 10065) +
    disappearLine("gw", "Tue Mar  4 09:10:03 2003") + appearLine("gw", "Tue Mar  4 09:20:15 2003") +
    stopLine("Tue Mar  4 10:00:00 2003") + startLine("Tue Mar  4 11:00:00 2003") +
    appearLine("gw", "Tue Mar  4 11:00:05 2003") +
    disappearLine("x", "Tue Mar  4 11:00:00 2003", 10113) +
    appearLine("x", "Tue Mar  4 11:45:00 2003") + disappearLine("gw", "Tue Mar  4 11:30:00 2003") +
    startLine("Tue Mar  4 12:00:00 2003") + appearLine("gw", "Tue Mar  4 12:00:10 2003");

// An empty `since` leaves the start of the window to the log. The second run shows that its end is
// the latest time and not the last line written: gw's 11:30 line comes after x's 11:45 line in the
// file, and the run still ends at 11:45.
TEST_F(ReportFigures, RunsEndAtTheirStopLineAtTheirLatestLineOrAtTheWindowsEnd) {
  const report::Report result = analyse(kRestarts, "", "2003-03-04 13:00");
  ASSERT_EQ(result.runs.size(), 3u);
  EXPECT_EQ(result.runs[0].start, at("2003-03-04 09:00"));
  EXPECT_EQ(result.runs[0].end, at("2003-03-04 10:00"));
  EXPECT_TRUE(result.runs[0].stopped);
  EXPECT_EQ(result.runs[1].start, at("2003-03-04 11:00"));
  EXPECT_EQ(result.runs[1].end, at("2003-03-04 11:45"));
  EXPECT_FALSE(result.runs[1].stopped);
  EXPECT_EQ(result.runs[2].start, at("2003-03-04 12:00"));
  // A run that lasts until the end of the window has no end of its own, which keeps it apart from
  // a run that stopped at exactly that time.
  EXPECT_EQ(result.runs[2].end, std::nullopt);
  EXPECT_EQ(result.window.since, at("2003-03-04 09:00")) << "the window starts at the first line";
}

TEST_F(ReportFigures, EachHostIsFollowedThroughRestartsAndOutOfOrderLines) {
  const report::Report result = analyse(kRestarts, "", "2003-03-04 13:00");
  ASSERT_EQ(result.hosts.size(), 2u);
  const auto* gw = host(result, "gw");
  ASSERT_NE(gw, nullptr);
  // up 09:00:00-09:10:03, 09:20:15-10:00:00, 11:00:05-11:30:00, 12:00:10-13:00:00
  EXPECT_EQ(gw->upSeconds, 603 + 2385 + 1795 + 3590);
  // down 09:10:03-09:20:15, then 11:30:00 to the second run's end at 11:45:00
  EXPECT_EQ(gw->downSeconds, 612 + 900);
  // from each run's start to gw's first line in it
  EXPECT_EQ(gw->unknownSeconds, 0 + 5 + 10);
  // Unknown time counts neither for nor against a host: the 15 s before gw's first lines are
  // missing from the divisor, which is up plus down time only.
  EXPECT_DOUBLE_EQ(gw->availability().value(), 8373.0 / (8373.0 + 1512.0));
  EXPECT_EQ(gw->state, HostState::kUp);
  ASSERT_EQ(gw->outages.size(), 2u);
  EXPECT_EQ(gw->outages[1].start, at("2003-03-04 11:30"));
  EXPECT_EQ(gw->outages[1].end, at("2003-03-04 11:45")) << "closed by its run's end, not open";
  EXPECT_EQ(result.seconds(gw->outages[1]), 900);

  const auto* x = host(result, "x");
  ASSERT_NE(x, nullptr);
  // x does appear once, at 11:45, but that line is also the end of its run, so the up period it
  // opens has no length.
  EXPECT_EQ(x->upSeconds, 0);
  // One hour in the first run, from 09:00 to the stop line at 10:00, and 45 minutes in the second,
  // from 11:00 to 11:45. The hour between the runs is not counted, although x was down on both
  // sides of it.
  EXPECT_EQ(x->downSeconds, 3600 + 2700);
  EXPECT_DOUBLE_EQ(x->availability().value(), 0.0);
  EXPECT_EQ(x->state, HostState::kUnknown) << "x has no line in the last run";
  ASSERT_EQ(x->outages.size(), 2u);
  EXPECT_EQ(x->outages[0].end, at("2003-03-04 10:00")) << "closed by the stop line";
  // The number given to the disappear line is kept with the outage it opens, so the two outages of
  // one host can have different errors.
  EXPECT_EQ(x->outages[0].sockErrno, 10065);
  EXPECT_EQ(x->outages[1].start, at("2003-03-04 11:00"));
  EXPECT_EQ(x->outages[1].end, at("2003-03-04 11:45"));
  EXPECT_EQ(x->outages[1].sockErrno, 10113);
}

// a: up from 08:00, down 08:50-09:10, up until 11:30, then down with no
// appear line and no stop line: the outage is open.
const std::string kOpenEnd =
    startLine("Tue Mar  4 08:00:00 2003") + appearLine("a", "Tue Mar  4 08:00:00 2003") +
    disappearLine("a", "Tue Mar  4 08:50:00 2003") + appearLine("a", "Tue Mar  4 09:10:00 2003") +
    disappearLine("a", "Tue Mar  4 11:30:00 2003");

// `up` and `down` are seconds inside the window, `outages` counts those that overlap it, and
// `state` is the host's state at the end of the window. An empty `since` starts the window at the
// first line of the log.
struct WindowCase {
  const char* name;
  const char* since;
  const char* until;
  long long up;
  long long down;
  std::size_t outages;
  HostState state;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const WindowCase& row, std::ostream* out) { *out << row.name; }

class ReportWindow : public report_test::ReportTest,
                     public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ReportWindow, ClipsPeriodsAndListsTheOutagesThatOverlapIt) {
  const WindowCase& row = GetParam();
  const report::Report result = analyse(kOpenEnd, row.since, row.until);
  const auto* a = host(result, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->upSeconds, row.up);
  EXPECT_EQ(a->downSeconds, row.down);
  EXPECT_EQ(a->outages.size(), row.outages);
  EXPECT_EQ(a->state, row.state);
}

// The whole log gives 3000 s up from 08:00 to 08:50 and 8400 s from 09:10 to 11:30, with 1200 s
// and 1800 s down. Other rows cut pieces off these: ending at 11:00 leaves 09:10 to 11:00, which
// is 6600 s. The last window has no line inside it, so its state and up time must come from the
// appear line before it.
INSTANTIATE_TEST_SUITE_P(
    Windows, ReportWindow,
    ::testing::Values(WindowCase{"WholeLog", "", "2003-03-04 12:00", 3000 + 8400, 1200 + 1800, 2,
                                 HostState::kDown},
                      // 09:00 cuts the first outage: 600 s of it are inside
                      WindowCase{"StartInsideAnOutage", "2003-03-04 09:00", "2003-03-04 12:00",
                                 8400, 600 + 1800, 2, HostState::kDown},
                      // 11:00 ends the window before the second outage begins
                      WindowCase{"EndBeforeTheOpenOutage", "2003-03-04 09:00", "2003-03-04 11:00",
                                 6600, 600, 1, HostState::kUp},
                      WindowCase{"EndInsideTheFirstOutage", "", "2003-03-04 09:00", 3000, 600, 1,
                                 HostState::kDown},
                      WindowCase{"BetweenTheOutages", "2003-03-04 10:00", "2003-03-04 11:00", 3600,
                                 0, 0, HostState::kUp}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReportFigures, AnOutageOpenAtTheEndHasNoEndAndLastsUntilTheWindowsEnd) {
  const report::Report result = analyse(kOpenEnd, "2003-03-04 09:00", "2003-03-04 12:00");
  const auto* a = host(result, "a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->outages.size(), 2u);
  // This outage began at 08:50, before the window. Its own length is the full 20 minutes, while
  // the host's `downSeconds` for the same window holds only the 600 s after 09:00.
  EXPECT_EQ(result.seconds(a->outages[0]), 1200) << "an outage is counted whole, not clipped";
  EXPECT_EQ(a->outages[1].end, std::nullopt);
  // With no end of its own, the outage is measured to the end of the window, from 11:30 to 12:00.
  // The longest outage below is this open one, so open outages take part in that choice.
  EXPECT_EQ(result.seconds(a->outages[1]), 1800);
  EXPECT_EQ(result.longestOutage(*a), 1800);
  EXPECT_EQ(a->lastChange, at("2003-03-04 11:30"));
}

// The list of hosts works both ways: gw is in the log but left out, and a host without a line is
// still listed. That host has neither up nor down time, so its availability has no value instead
// of being 0. The result is in host order, not in the order asked for.
TEST_F(ReportFigures, OnlyTheHostsAskedForAreListedAlsoWhenTheLogNeverNamesThem) {
  const report::Report result = analyse(kRestarts, "", "2003-03-04 13:00", {"x", "not-in-the-log"});
  ASSERT_EQ(result.hosts.size(), 2u);
  EXPECT_EQ(result.hosts[0].host, "not-in-the-log");
  EXPECT_EQ(result.hosts[0].availability(), std::nullopt);
  EXPECT_EQ(result.hosts[1].host, "x");
  EXPECT_EQ(result.hosts[1].downSeconds, 6300);
}

TEST_F(ReportFigures, JunkLinesAreCountedAndTheFirstFiveNamedWithTheirNumbers) {
  std::string log = startLine("Tue Mar  4 08:00:00 2003");
  for (int i = 0; i < 7; ++i) log += "junk " + std::to_string(i) + "\n";
  log += appearLine("a", "Tue Mar  4 08:00:00 2003");
  log += "\n";                             // line 10, an empty line
  log += std::string(600000, 'x') + "\n";  // line 11, longer than the read buffer
  // A good line right after the oversized one shows that reading picks up again at the next line
  // break. Without it a would have no down time.
  log += disappearLine("a", "Tue Mar  4 09:00:00 2003");

  const report::Report result = analyse(log, "", "2003-03-04 10:00");
  // Seven junk lines, the empty line and the long line. The long line counts once, however many
  // reads it takes.
  EXPECT_EQ(result.skippedLines, 9u);
  const std::string warnings = warnings_.str();
  EXPECT_NE(warnings.find("karvo.log:2: not a log line"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("karvo.log:6: not a log line"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("karvo.log:7:"), std::string::npos) << "only five are named";
  EXPECT_NE(warnings.find("9 lines skipped in all"), std::string::npos) << warnings;
  const auto* a = host(result, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->upSeconds, 3600) << "the lines around the junk still count";
  EXPECT_EQ(a->downSeconds, 3600);
}

// With no start line, the run begins at the first host line, 09:00. The host is then down until
// 09:30 and up until the stop line at 10:00. The two hours left in the window add to neither
// figure.
TEST_F(ReportFigures, HostLinesBeforeAnyStartLineOpenARunAtTheirTime) {
  // A log whose front was cut off.
  const std::string log = disappearLine("a", "Tue Mar  4 09:00:00 2003") +
                          appearLine("a", "Tue Mar  4 09:30:00 2003") +
                          stopLine("Tue Mar  4 10:00:00 2003");
  const report::Report result = analyse(log, "", "2003-03-04 12:00");
  ASSERT_EQ(result.runs.size(), 1u);
  EXPECT_EQ(result.runs[0].start, at("2003-03-04 09:00"));
  const auto* a = host(result, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->downSeconds, 1800);
  EXPECT_EQ(a->upSeconds, 1800);
  EXPECT_EQ(a->state, HostState::kUnknown) << "nothing is monitored after the stop line";
}

// The two outage texts are ISO times with their UTC offset, so a row also checks which side of the
// clock change each end falls on.
struct DstCase {
  const char* name;
  std::string log;
  long long down;
  long long up;
  const char* outageStart;
  const char* outageEnd;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const DstCase& row, std::ostream* out) { *out << row.name; }

class ReportAcrossDst : public report_test::ReportTest,
                        public ::testing::WithParamInterface<DstCase> {};

TEST_P(ReportAcrossDst, CountsRealSecondsNotWallClockDifferences) {
  // The zone has to be set before the analysis, since the log lines hold local times without an
  // offset. It stays in force for the texts made further down.
  const report_test::ZoneScope berlin("Europe/Berlin");
  const DstCase& row = GetParam();
  // The window reaches well past both logs. Each log has a stop line, so the extra time does not
  // add to the host's up time.
  const report::Report result = analyse(row.log, "", "2026-12-01");
  const auto* h = host(result, "h");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->downSeconds, row.down);
  EXPECT_EQ(h->upSeconds, row.up);
  ASSERT_EQ(h->outages.size(), 1u);
  EXPECT_EQ(report::isoTime(h->outages[0].start), row.outageStart);
  // A missing end turns into a time in 1970, which fails the comparison with a readable text
  // instead of throwing.
  EXPECT_EQ(report::isoTime(h->outages[0].end.value_or(0)), row.outageEnd);
  std::ostringstream json;
  report::writeJson(result, json);
  // Looks for start and end side by side as one text, so the JSON must hold both times in this
  // order, in one outage, with the offsets shown.
  EXPECT_NE(json.str().find(std::string("\"start\": \"") + row.outageStart + "\", \"end\": \"" +
                            row.outageEnd + "\""),
            std::string::npos)
      << "the JSON shows each time with its own offset\n"
      << json.str();
}

// In the spring row the host is up from 23:00 to 01:30, which is 9000 s, and from 03:30 to 04:00,
// which is 1800 s. In the autumn row each up period is 1800 s, and the outage gains the repeated
// hour: two hours on the clock become 10800 s. None of the log times falls in the skipped or the
// repeated hour, so each has one meaning.
INSTANTIATE_TEST_SUITE_P(
    Berlin, ReportAcrossDst,
    ::testing::Values(
        // Clocks go from 02:00 to 03:00: 01:30 to 03:30 is one hour.
        DstCase{
            "SpringForward",
            startLine("Sat Mar 28 23:00:00 2026") + appearLine("h", "Sat Mar 28 23:00:00 2026") +
                disappearLine("h", "Sun Mar 29 01:30:00 2026") +
                appearLine("h", "Sun Mar 29 03:30:00 2026") + stopLine("Sun Mar 29 04:00:00 2026"),
            3600, 9000 + 1800, "2026-03-29T01:30:00+01:00", "2026-03-29T03:30:00+02:00"},
        // Clocks go from 03:00 back to 02:00: 01:30 to 03:30 is three hours.
        DstCase{
            "FallBack",
            startLine("Sun Oct 25 01:00:00 2026") + appearLine("h", "Sun Oct 25 01:00:00 2026") +
                disappearLine("h", "Sun Oct 25 01:30:00 2026") +
                appearLine("h", "Sun Oct 25 03:30:00 2026") + stopLine("Sun Oct 25 04:00:00 2026"),
            3 * 3600, 1800 + 1800, "2026-10-25T01:30:00+02:00", "2026-10-25T03:30:00+01:00"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ReportFigures, MttrAndMtbfAreTheDownAndUpTimeOverTheNumberOfOutages) {
  const report::Report result = analyse(kRestarts, "", "2003-03-04 13:00");
  const auto* gw = host(result, "gw");
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->mttrSeconds(), 1512 / 2);
  // 8373 / 2 is 4186.5, so the mean is rounded to the nearest second and not cut off, which would
  // give 4186.
  EXPECT_EQ(gw->mtbfSeconds(), 4187) << "8373 s up over 2 outages, rounded";
  const auto* x = host(result, "x");
  ASSERT_NE(x, nullptr);
  // x has outages but no up time, so its mean is a real 0. The quiet window below has no outages
  // to divide by, so there the mean has no value at all.
  EXPECT_EQ(x->mtbfSeconds(), 0) << "never up";
  const report::Report quiet = analyse(kOpenEnd, "2003-03-04 10:00", "2003-03-04 11:00");
  EXPECT_EQ(host(quiet, "a")->mttrSeconds(), std::nullopt) << "no outage, no mean";
}

// The windows are chosen to be awkward: the whole log, an uneven stretch that ends inside gw's
// first outage, and four seconds around the start of gw's second one. Time lost or counted twice
// at the edge of a column would make the sums differ from the host's totals.
TEST_F(ReportFigures, ColumnsAddUpToTheHostsFiguresWhateverTheWindow) {
  for (const auto& [since, until] :
       {std::pair{"", "2003-03-04 13:00"}, std::pair{"2003-03-04 09:07:13", "2003-03-04 09:17:02"},
        std::pair{"2003-03-04 11:29:59", "2003-03-04 11:30:03"}}) {
    SCOPED_TRACE(std::string(since) + " .. " + until);
    report::AnalysisOptions options;
    // The option stays unset for an empty text, so the window starts at the first line of the log,
    // as in the other tests.
    if (*since != '\0') options.since = at(since);
    options.until = at(until);
    // Asks for the columns; the loop below has something to add up only when they are filled.
    options.picture = true;
    const report::Report result = analyse(kRestarts, options);
    for (const report::HostReport& each : result.hosts) {
      long long up = 0;
      long long down = 0;
      std::size_t outages = 0;
      for (std::size_t piece = 0; piece < each.columns.size(); ++piece) {
        const report::Bucket& bucket = each.columns[piece];
        // Not an equality, because a column can also hold time in which the host's state is
        // unknown, such as the hour between two runs.
        EXPECT_LE(bucket.upSeconds + bucket.downSeconds,
                  each.columns.end(piece) - each.columns.start(piece));
        up += bucket.upSeconds;
        down += bucket.downSeconds;
        // Takes the largest count and not the sum: an outage that spans several columns is counted
        // in each of them, so a sum could exceed the host's number of outages.
        outages = std::max(outages, bucket.outages);
      }
      EXPECT_EQ(up, each.upSeconds) << each.host;
      EXPECT_EQ(down, each.downSeconds) << each.host;
      EXPECT_LE(outages, each.outages.size()) << each.host;
    }
  }
}

// `labels`, `down` and `outages` run in parallel, with one entry for each piece of the window,
// pieces without an outage included.
struct PeriodCase {
  const char* name;
  const char* zone;
  std::string log;
  const char* until;
  report::Step by;
  std::vector<std::string> labels;
  std::vector<long long> down;
  std::vector<std::size_t> outages;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const PeriodCase& row, std::ostream* out) { *out << row.name; }

class ReportPeriods : public report_test::ReportTest,
                      public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(ReportPeriods, SplitsTimeAndOutagesAtTheCalendarsBoundaries) {
  const PeriodCase& row = GetParam();
  // Set before the times are read and kept until the labels are made, because both the cuts and
  // the labels follow local time.
  const report_test::ZoneScope zone(row.zone);
  report::AnalysisOptions options;
  options.until = at(row.until);
  options.by = row.by;
  const report::Report result = analyse(row.log, options);
  const auto* h = host(result, "h");
  ASSERT_NE(h, nullptr);
  std::vector<std::string> labels;
  std::vector<long long> down;
  std::vector<std::size_t> outages;
  long long up = 0;
  for (std::size_t piece = 0; piece < h->periods.size(); ++piece) {
    // The label is made from the start of the piece and the step together. In the weeks row the
    // first piece starts on Wednesday 4 March, and its label is still Monday 2 March.
    labels.push_back(report::periodLabel(h->periods.start(piece), row.by));
    down.push_back(h->periods[piece].downSeconds);
    outages.push_back(h->periods[piece].outages);
    up += h->periods[piece].upSeconds;
  }
  EXPECT_EQ(labels, row.labels);
  EXPECT_EQ(down, row.down);
  EXPECT_EQ(outages, row.outages);
  // The rows list only down time, so this sum checks that no up time is lost or counted twice at
  // the boundaries.
  EXPECT_EQ(up, h->upSeconds);
}

using Unit = report::Step::Unit;

// In the months row the outage runs from 23:00 to 01:00 and gives 3600 s to each month. It counts
// once in January and once in February, so the counts of the pieces can add up to more than the
// host's outages. The last month is cut short by the window, which ends on 10 March.
INSTANTIATE_TEST_SUITE_P(By, ReportPeriods,
                         ::testing::Values(
                             // An outage across midnight counts in both months it touches.
                             PeriodCase{"MonthsSplitAnOutageAcrossTheirBoundary",
                                        "UTC",
                                        startLine("Mon Jan 15 00:00:00 2024") +
                                            appearLine("h", "Mon Jan 15 00:00:00 2024") +
                                            disappearLine("h", "Wed Jan 31 23:00:00 2024") +
                                            appearLine("h", "Thu Feb  1 01:00:00 2024"),
                                        "2024-03-10",
                                        {Unit::kMonth, 1},
                                        {"2024-01", "2024-02", "2024-03"},
                                        {3600, 3600, 0},
                                        {1, 1, 0}},
                             // Clocks go back on Sunday: that day has 25 hours, all of them up.
                             PeriodCase{"DaysOfTwentyFiveHours",
                                        "Europe/Berlin",
                                        startLine("Sat Oct 24 12:00:00 2026") +
                                            appearLine("h", "Sat Oct 24 12:00:00 2026") +
                                            disappearLine("h", "Mon Oct 26 09:00:00 2026") +
                                            appearLine("h", "Mon Oct 26 09:30:00 2026"),
                                        "2026-10-27",
                                        {Unit::kDay, 1},
                                        {"2026-10-24", "2026-10-25", "2026-10-26"},
                                        {0, 0, 1800},
                                        {0, 0, 1}},
                             PeriodCase{"WeeksAreLabelledByTheirMonday",
                                        "UTC",
                                        startLine("Wed Mar  4 10:00:00 2026") +
                                            appearLine("h", "Wed Mar  4 10:00:00 2026") +
                                            disappearLine("h", "Tue Mar 10 10:00:00 2026") +
                                            appearLine("h", "Tue Mar 10 10:00:10 2026"),
                                        "2026-03-18",
                                        {Unit::kWeek, 1},
                                        {"2026-03-02", "2026-03-09", "2026-03-16"},
                                        {0, 10, 0},
                                        {0, 1, 0}}),
                         [](const auto& row) { return std::string(row.param.name); });

struct OrderCase {
  const char* name;
  std::string log;
  const char* warning;  // nothing: the log is in order
};

// Without this, googletest would print a row it cannot format as raw bytes.
void PrintTo(const OrderCase& row, std::ostream* out) { *out << row.name; }

class ReportTimeOrder : public report_test::ReportTest,
                        public ::testing::WithParamInterface<OrderCase> {};

// Only the warnings matter here; the figures of the analysis are not used.
TEST_P(ReportTimeOrder, NamesTheLineWhereTimeGoesBackBeyondTheLogsRules) {
  const OrderCase& row = GetParam();
  analyse(row.log, "", "2003-03-05");
  const std::string warnings = warnings_.str();
  if (row.warning == nullptr) {
    // Looks for this one kind of warning, so a row without an expected text does not demand that
    // there are no warnings at all.
    EXPECT_EQ(warnings.find("time goes back"), std::string::npos) << warnings;
  } else {
    EXPECT_NE(warnings.find(row.warning), std::string::npos) << warnings;
  }
}

// Two parts of one log, the older first.
const std::string kEarlier = startLine("Tue Mar  4 08:00:00 2003") +
                             appearLine("a", "Tue Mar  4 08:00:00 2003") +
                             stopLine("Tue Mar  4 08:30:00 2003");
// Ends with its latest time, 09:20, and has no stop line. Anything joined after it is therefore
// measured against 09:20.
const std::string kLater = startLine("Tue Mar  4 09:00:00 2003") +
                           appearLine("a", "Tue Mar  4 09:00:00 2003") +
                           disappearLine("a", "Tue Mar  4 09:20:00 2003");

INSTANTIATE_TEST_SUITE_P(
    Lines, ReportTimeOrder,
    ::testing::Values(
        // A disappear line shows the first unanswered request, before lines
        // written ahead of it; different hosts' lines need no order.
        OrderCase{"DisappearLinesDatedBackAndOtherHostsLinesAreInOrder",
                  startLine("Tue Mar  4 09:00:00 2003") +
                      appearLine("gateway", "Tue Mar  4 09:00:00 2003") +
                      appearLine("printer", "Tue Mar  4 09:00:40 2003") +
                      disappearLine("192.0.2.7", "Tue Mar  4 09:00:00 2003") +
                      disappearLine("gateway", "Tue Mar  4 09:10:03 2003") +
                      appearLine("gateway", "Tue Mar  4 09:20:15 2003") +
                      appearLine("192.0.2.7", "Tue Mar  4 09:15:00 2003"),
                  nullptr},
        OrderCase{"PartsJoinedInTheWrongOrder", kLater + kEarlier,
                  "karvo.log:4: time goes back from 2003-03-04 09:20:00 to 2003-03-04 08:00:00"},
        OrderCase{"AHostsAppearLineBeforeItsLineBefore",
                  kLater + appearLine("a", "Tue Mar  4 09:15:00 2003"),
                  "karvo.log:4: time goes back from 2003-03-04 09:20:00 to 2003-03-04 09:15:00"},
        OrderCase{"ADisappearLineBeforeItsRunStarted",
                  kEarlier + startLine("Tue Mar  4 09:00:00 2003") +
                      disappearLine("a", "Tue Mar  4 08:59:00 2003"),
                  "karvo.log:5: time goes back from 2003-03-04 09:00:00 to 2003-03-04 08:59:00"},
        OrderCase{"EachStepBackIsCountedOnce", kLater + kEarlier + kEarlier,
                  "karvo.log: time goes back 2 times in all"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
