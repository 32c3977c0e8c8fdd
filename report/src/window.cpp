/*
 * Cuts periods and outages to the window, which includes since but not until.
 */
#include "window.h"

#include <algorithm>

namespace report {

long long Window::overlap(std::time_t start, std::time_t end) const {
  const std::time_t from = std::max(start, since);
  const std::time_t to = std::min(end, until);
  return to > from ? static_cast<long long>(to - from) : 0;
}

Period Window::clip(const Period& period) const {
  const std::time_t from = std::max(period.start, since);
  const std::time_t to = std::min(period.end, until);
  if (to <= from) return Period{period.state, from, from};
  return Period{period.state, from, to};
}

bool Window::contains(const Outage& outage) const {
  if (outage.start >= until) return false;
  const std::time_t end = outage.end.value_or(until);
  // An outage ending exactly at since is out, one of no length there is in: with since 100, 80 to
  // 100 fails and 100 to 100 passes.
  if (end > outage.start) return end > since;
  return outage.start >= since;
}

}  // namespace report
