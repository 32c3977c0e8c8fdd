// The command line of karvo-report.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar.h"
#include "formats.h"

namespace report {

struct Options {
  std::vector<std::string> inputs;  // never empty: karvo.log by default
  std::optional<std::time_t> since;
  std::time_t until = 0;
  std::vector<std::string> hosts;
  Format format = Format::kText;
  std::optional<Step> by;          // --by day|week|month
  double thresholdPercent = 99.9;  // --threshold
  std::string output;              // empty: stdout
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  std::optional<Options> options;
  std::string error;  // why there are none
};

// `now` is the base of relative times and the default end of the window.
ParsedOptions parseOptions(const std::vector<std::string_view>& arguments, std::time_t now);

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (local time; a T may stand for the
// blank) or "-2w", "-7d", "-12h", "-30m", "-45s" before `now`.
std::optional<std::time_t> parseWhen(std::string_view text, std::time_t now);

extern const char* const kUsage;

}  // namespace report
