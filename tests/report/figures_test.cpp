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
  EXPECT_DOUBLE_EQ(gw->availability().value(), 8373.0 / (8373.0 + 1512.0));
  EXPECT_EQ(gw->state, HostState::kUp);
  ASSERT_EQ(gw->outages.size(), 2u);
  EXPECT_EQ(gw->outages[1].start, at("2003-03-04 11:30"));
  EXPECT_EQ(gw->outages[1].end, at("2003-03-04 11:45")) << "closed by its run's end, not open";
  EXPECT_EQ(result.seconds(gw->outages[1]), 900);

  const auto* x = host(result, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->upSeconds, 0);
  EXPECT_EQ(x->downSeconds, 3600 + 2700);
  EXPECT_DOUBLE_EQ(x->availability().value(), 0.0);
  EXPECT_EQ(x->state, HostState::kUnknown) << "x has no line in the last run";
  ASSERT_EQ(x->outages.size(), 2u);
  EXPECT_EQ(x->outages[0].end, at("2003-03-04 10:00")) << "closed by the stop line";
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
  EXPECT_EQ(result.seconds(a->outages[0]), 1200) << "an outage is counted whole, not clipped";
  EXPECT_EQ(a->outages[1].end, std::nullopt);
  EXPECT_EQ(result.seconds(a->outages[1]), 1800);
  EXPECT_EQ(result.longestOutage(*a), 1800);
  EXPECT_EQ(a->lastChange, at("2003-03-04 11:30"));
}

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
  log += disappearLine("a", "Tue Mar  4 09:00:00 2003");

  const report::Report result = analyse(log, "", "2003-03-04 10:00");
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
  const report_test::ZoneScope berlin("Europe/Berlin");
  const DstCase& row = GetParam();
  const report::Report result = analyse(row.log, "", "2026-12-01");
  const auto* h = host(result, "h");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->downSeconds, row.down);
  EXPECT_EQ(h->upSeconds, row.up);
  ASSERT_EQ(h->outages.size(), 1u);
  EXPECT_EQ(report::isoTime(h->outages[0].start), row.outageStart);
  EXPECT_EQ(report::isoTime(h->outages[0].end.value_or(0)), row.outageEnd);
  std::ostringstream json;
  report::writeJson(result, json);
  EXPECT_NE(json.str().find(std::string("\"start\": \"") + row.outageStart + "\", \"end\": \"" +
                            row.outageEnd + "\""),
            std::string::npos)
      << "the JSON shows each time with its own offset\n"
      << json.str();
}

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

}  // namespace
