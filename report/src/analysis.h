// Reads the inputs line by line and builds the report; nothing of an input
// is kept but the figures.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "summary.h"

namespace report {

struct AnalysisOptions {
  std::vector<std::string> inputs;   // read in this order; "-" is stdin
  std::optional<std::time_t> since;  // nothing: the time of the first line
  std::time_t until = 0;
  std::vector<std::string> hosts;  // only these, when not empty
  std::size_t stripColumns = 0;    // > 0 draws the timeline picture
};

struct Analysis {
  Report report;
  bool inputFailed = false;  // an input could not be opened or read to its end
};

// Lines that are no log line are counted; the first few are named on
// `warnings` with their input and line number, as are inputs that fail.
Analysis analyse(const AnalysisOptions& options, std::ostream& warnings);

}  // namespace report
