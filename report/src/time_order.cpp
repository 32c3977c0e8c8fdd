/*
 * Judges one log line at a time against the latest time so far, the run's start and the host's
 * previous line, and returns the time a line goes back from.
 */
#include "time_order.h"

#include <algorithm>

namespace report {

std::optional<std::time_t> TimeOrderCheck::add(const LogLine& line, std::time_t when) {
  std::optional<std::time_t> from;
  switch (line.kind) {
    case LineKind::kStart:
    case LineKind::kStop:
      if (latest_ && when < *latest_) from = latest_;
      if (line.kind == LineKind::kStart) {
        runStart_ = when;
        hosts_.clear();
      }
      break;
    case LineKind::kAppear:
    case LineKind::kDisappear: {
      if (runStart_ && when < *runStart_) from = runStart_;
      auto previous = hosts_.find(line.host);
      if (previous == hosts_.end()) {
        previous = hosts_.emplace(std::string(line.host), when).first;
      } else if (line.kind == LineKind::kAppear && when < previous->second) {
        // Disappear lines are recorded but not compared here, as they are dated back; when the
        // run's start was passed too, the later of both times is returned.
        from = std::max(from.value_or(previous->second), previous->second);
      }
      previous->second = when;
      break;
    }
    case LineKind::kOther:
      return std::nullopt;
  }
  // After a step back the new times are the measure: one step, one finding.
  latest_ = from ? when : std::max(latest_.value_or(when), when);
  return from;
}

}  // namespace report
