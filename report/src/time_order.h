// Lines of one input that show an earlier time than the log allows: a clock
// set back, or pieces of the log joined in the wrong order. A start, stop or
// appear line shows the time it was written, so it never goes back behind
// another such line; a disappear line is dated back to the first unanswered
// request, which still lies inside its run.
#pragma once

#include <ctime>
#include <optional>

#include "logline.h"

namespace report {

class TimeOrderCheck {
 public:
  // The time `when` goes back from, when it does; nothing when the line is
  // in order. After a step back the check follows the new times, so one
  // clock change is one finding.
  std::optional<std::time_t> add(LineKind kind, std::time_t when);

 private:
  std::optional<std::time_t> written_;   // the latest time a start, stop or appear line showed
  std::optional<std::time_t> runStart_;  // the last start line's time
};

}  // namespace report
