// The span of time a report covers, and clipping to it.
#pragma once

#include <ctime>

#include "timeline.h"

namespace report {

struct Window {
  std::time_t since = 0;
  std::time_t until = 0;  // not included

  // Seconds of [start, end) inside the window.
  long long overlap(std::time_t start, std::time_t end) const;
  // The part of `period` inside the window; empty when it lies outside.
  Period clip(const Period& period) const;
  // Whether an outage has any part in the window. An outage of no length
  // counts when its moment is in the window.
  bool contains(const Outage& outage) const;
};

}  // namespace report
