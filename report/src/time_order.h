// Lines of one input that show an earlier time than the log allows: a clock
// set back, or pieces of the log joined in the wrong order. Lines of
// different hosts need not be in time order (a disappear line is dated back
// to the first unanswered request), but a start or stop line shows the time
// it was written, after every line before it; a host's appear line comes
// after the host's line before it; and no host line of a run comes before
// the run's start.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "logline.h"

namespace report {

class TimeOrderCheck {
 public:
  // The time `when` goes back from, when it does; nothing when the line is
  // in order. After a step back the check follows the new times, so one
  // clock change is one finding.
  std::optional<std::time_t> add(const LogLine& line, std::time_t when);

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  std::optional<std::time_t> latest_;    // the latest time any line showed
  std::optional<std::time_t> runStart_;  // the last start line's time
  // Each host's last line in the current run.
  std::unordered_map<std::string, std::time_t, NameHash, std::equal_to<>> hosts_;
};

}  // namespace report
