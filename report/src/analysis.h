// Reads the inputs line by line and builds the report; nothing of an input
// is kept but the figures. Inputs are read in the order of the time of their
// first log line, so rotated files give the same report in whatever order
// they are named.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "calendar.h"
#include "summary.h"

namespace report {

struct AnalysisOptions {
  std::vector<std::string> inputs;   // "-" is stdin
  std::optional<std::time_t> since;  // nothing: the time of the first line
  std::time_t until = 0;
  std::vector<std::string> hosts;  // only these, when not empty
  bool picture = false;            // cut the window into the timeline's columns
  std::optional<Step> by;          // and into these periods
  double thresholdPercent = 99.9;
};

struct Analysis {
  Report report;
  bool inputFailed = false;    // an input could not be opened or read to its end
  std::size_t inputsRead = 0;  // inputs that could be opened
};

// The timeline's columns: at most this many, each at least two pixels wide.
inline constexpr std::size_t kMostColumns = 400;

// Lines that are no log line are counted; the first few are named on
// `warnings` with their input and line number, as are inputs that fail,
// lines that go back in time and hosts asked for that no line names.
Analysis analyse(const AnalysisOptions& options, std::ostream& warnings);

}  // namespace report
