// The times the command line takes: dates and times of day in the local
// zone, spans back from now, and what is no time.
#include "options.h"

#include <optional>
#include <ostream>
#include <string>

#include "report_fixture.h"

namespace {

constexpr std::time_t kNow = 1046768400;  // 2003-03-04 09:00:00 UTC

struct WhenCase {
  const char* name;
  const char* text;
  std::optional<std::time_t> when;
};

// Rows show as their names in test lists, not as bytes.
void PrintTo(const WhenCase& row, std::ostream* out) { *out << row.name; }

class OptionTime : public report_test::ReportTest,
                   public ::testing::WithParamInterface<WhenCase> {};

TEST_P(OptionTime, IsReadAsTheMomentItNames) {
  const WhenCase& row = GetParam();
  EXPECT_EQ(report::parseWhen(row.text, kNow), row.when);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OptionTime,
    ::testing::Values(WhenCase{"TwoWeeksBack", "-2w", kNow - 14 * 86400},
                      WhenCase{"HoursBack", "-36h", kNow - 36 * 3600},
                      WhenCase{"SecondsBack", "-45s", kNow - 45},
                      WhenCase{"ADate", "2003-03-04", kNow - 9 * 3600},
                      WhenCase{"ATimeOfDayWithAT", "2003-03-04T09:30", kNow + 1800},
                      WhenCase{"AnUnknownUnit", "-2y", std::nullopt},
                      WhenCase{"ADayThatDoesNotExist", "2003-02-29", std::nullopt},
                      WhenCase{"NoNumber", "-w", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Options, ByAndThresholdAreReadAndCheckedAgainstTheirRange) {
  const auto parsed = report::parseOptions({"--by", "week", "--threshold=99.5%"}, kNow);
  ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
  EXPECT_EQ(parsed.options->by, (report::Step{report::Step::Unit::kWeek, 1}));
  EXPECT_DOUBLE_EQ(parsed.options->thresholdPercent, 99.5);
  EXPECT_FALSE(report::parseOptions({"--threshold", "-1"}, kNow).options.has_value());
  EXPECT_FALSE(report::parseOptions({"--threshold", "nan"}, kNow).options.has_value());
}

}  // namespace
