// The calendar the timeline and --by cut time with: steps that follow local
// days, weeks and months also across a change of summer time, the choice of
// step for a window, and the host order of every listing.
#include "calendar.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "host_order.h"
#include "localtime.h"
#include "report_fixture.h"

namespace {

using report::Step;
using Unit = report::Step::Unit;

class Calendar : public report_test::ReportTest {
 protected:
  // Turns moments into local time text, so a failed comparison shows readable times. The text
  // depends on the current zone, so call it while the row's ZoneScope is alive.
  static std::vector<std::string> labels(const std::vector<std::time_t>& edges) {
    std::vector<std::string> texts;
    for (const std::time_t edge : edges) texts.push_back(report::plainTime(edge));
    return texts;
  }
};

// `since`, `until` and `edges` are all local times in `zone`. The edges include both ends of the
// window, so n pieces have n + 1 edges.
struct CutCase {
  const char* name;
  const char* zone;
  const char* since;
  const char* until;
  Step step;
  std::vector<std::string> edges;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const CutCase& row, std::ostream* out) { *out << row.name; }

class CalendarCut : public Calendar, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CalendarCut, CutsTheWindowAtLocalBoundaries) {
  const CutCase& row = GetParam();
  // Must come before the calls to `at`, which read the row's texts as local time.
  const report_test::ZoneScope zone(row.zone);
  const report::Window window{at(row.since), at(row.until)};
  EXPECT_EQ(labels(report::cutWindow(window, row.step)), row.edges);
}

// The first and last edges are the window's own ends, even off the grid; those between lie on the
// grid of the step, not at multiples counted from the start. With a step of 2 s, a window from :01
// to :07 is cut at :02, :04 and :06, which leaves a piece of one second at each end.
INSTANTIATE_TEST_SUITE_P(
    Steps, CalendarCut,
    ::testing::Values(
        // The day clocks go back has 25 hours and is still one piece.
        CutCase{"DaysAcrossFallBack",
                "Europe/Berlin",
                "2026-10-24 12:00",
                "2026-10-27 00:00",
                {Unit::kDay, 1},
                {"2026-10-24 12:00:00", "2026-10-25 00:00:00", "2026-10-26 00:00:00",
                 "2026-10-27 00:00:00"}},
        CutCase{"WeeksStartOnMonday",
                "UTC",
                "2026-03-04 10:00",
                "2026-03-18 00:00",
                {Unit::kWeek, 1},
                {"2026-03-04 10:00:00", "2026-03-09 00:00:00", "2026-03-16 00:00:00",
                 "2026-03-18 00:00:00"}},
        CutCase{"MonthsOfEveryLength",
                "UTC",
                "2024-01-15",
                "2024-04-01",
                {Unit::kMonth, 1},
                {"2024-01-15 00:00:00", "2024-02-01 00:00:00", "2024-03-01 00:00:00",
                 "2024-04-01 00:00:00"}},
        // The hour after 02:00 does not exist; the grid goes on from 03:00.
        CutCase{"HoursAcrossSpringForward",
                "Europe/Berlin",
                "2026-03-29 00:30",
                "2026-03-29 04:00",
                {Unit::kHour, 1},
                {"2026-03-29 00:30:00", "2026-03-29 01:00:00", "2026-03-29 03:00:00",
                 "2026-03-29 04:00:00"}},
        CutCase{"SecondsOnTheirGrid",
                "UTC",
                "2026-03-04 09:00:01",
                "2026-03-04 09:00:07",
                {Unit::kSecond, 2},
                {"2026-03-04 09:00:01", "2026-03-04 09:00:02", "2026-03-04 09:00:04",
                 "2026-03-04 09:00:06", "2026-03-04 09:00:07"}},
        CutCase{
            "AnEmptyWindowHasNoPieces", "UTC", "2026-03-04", "2026-03-04", {Unit::kDay, 1}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// Clocks show 02:00 twice that night, so the edges are 00, 01, 02, 02, 03, 04 and 05. The test
// compares the moments themselves, because labels could not tell the two 02:00 edges apart.
TEST_F(Calendar, HoursAcrossFallBackAreEachAnHourAndNeverRepeatAMoment) {
  const report_test::ZoneScope berlin("Europe/Berlin");
  const auto edges =
      report::cutWindow({at("2026-10-25 00:00"), at("2026-10-25 05:00")}, {Unit::kHour, 1});
  ASSERT_EQ(edges.size(), 7u) << "five wall-clock hours hold six real ones";
  for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(edges[i] - edges[i - 1], 3600);
}

// `most` is the largest number of pieces the window may be cut into, and `step` is the expected
// choice.
struct ChoiceCase {
  const char* name;
  long long seconds;
  std::size_t most;
  Step step;
};

void PrintTo(const ChoiceCase& row, std::ostream* out) { *out << row.name; }

class CalendarChoice : public Calendar, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(CalendarChoice, TakesTheFinestStepThatFits) {
  const ChoiceCase& row = GetParam();
  const std::time_t since = at("2025-01-01");
  const Step step =
      report::stepFor({since, since + row.seconds}, row.most, report::timelineSteps());
  EXPECT_EQ(step.unit, row.step.unit);
  EXPECT_EQ(step.count, row.step.count);
  // A window of n pieces has n + 1 edges, hence the one added to the limit.
  EXPECT_LE(report::cutWindow({since, since + row.seconds}, step).size(), row.most + 1);
}

// Each row's next finer step would give too many pieces. For 600 s and 400 columns, steps of 1 s
// give 600 pieces and steps of 2 s give 300. For a year and 14 ticks, weeks give more than 50
// pieces and months give 12.
INSTANTIATE_TEST_SUITE_P(
    Windows, CalendarChoice,
    ::testing::Values(ChoiceCase{"TenMinutesInTwoSecondColumns", 600, 400, {Unit::kSecond, 2}},
                      ChoiceCase{"ADayInFiveMinuteColumns", 86400, 400, {Unit::kMinute, 5}},
                      ChoiceCase{"ThirtyDaysInTwoHourColumns", 30 * 86400, 400, {Unit::kHour, 2}},
                      ChoiceCase{"AYearInDayColumns", 365 * 86400, 400, {Unit::kDay, 1}},
                      ChoiceCase{"TenMinutesInTwoMinuteTicks", 600, 9, {Unit::kMinute, 2}},
                      ChoiceCase{"AYearInMonthTicks", 365 * 86400, 14, {Unit::kMonth, 1}}),
    [](const auto& row) { return std::string(row.param.name); });

// IPv4 addresses come first, then IPv6, then names without regard to case. Addresses compare by
// value: the last one, written out in full, ends in 1:0 and so follows ::10. "1.2.3" and
// "gateway:80" look like addresses but are not, and sort among the names.
TEST(HostOrder, AddressesSortAsNumbersBeforeNamesAndNamesAlphabetically) {
  const std::vector<std::string> sorted = {"10.0.0.9",
                                           "10.0.0.10",
                                           "192.0.2.7",
                                           "::1",
                                           "2001:db8::2",
                                           "2001:db8::10",
                                           "2001:db8:0:0:0:0:1:0",
                                           "1.2.3",
                                           "alpha",
                                           "Beta",
                                           "gamma",
                                           "gateway:80"};
  // Starts from the exact reverse, so the result cannot be right unless the comparison does its
  // work.
  std::vector<std::string> names(sorted.rbegin(), sorted.rend());
  std::sort(names.begin(), names.end(), report::nameBefore);
  EXPECT_EQ(names, sorted);
}

}  // namespace
