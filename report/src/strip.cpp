/*
 * Reduces one host's periods to a fixed number of columns and then to runs of one state. Each
 * column a period touches gets its up or down span widened; segments then reads the columns left
 * to right, lets down win over up and joins equal neighbours. Unknown time is not stored, so it
 * shows only where a column has neither span.
 */
#include "strip.h"

#include <algorithm>

namespace report {

namespace {

void widen(bool& any, std::time_t& from, std::time_t& to, std::time_t start, std::time_t end) {
  from = any ? std::min(from, start) : start;
  to = any ? std::max(to, end) : end;
  any = true;
}

}  // namespace

Strip::Strip(const Window& window, std::size_t columns) : window_(window), cells_(columns) {}

// Rounded down to whole seconds: a window of 100 seconds in 3 columns has starts at 0, 33 and 66.
std::time_t Strip::columnStart(std::size_t column) const {
  const long double length = static_cast<long double>(window_.until - window_.since);
  return window_.since + static_cast<std::time_t>(length * static_cast<long double>(column) /
                                                  static_cast<long double>(cells_.size()));
}

void Strip::add(const Period& clipped) {
  if (cells_.empty() || clipped.state == HostState::kUnknown) return;
  if (clipped.end <= clipped.start || window_.until <= window_.since) return;
  const long double length = static_cast<long double>(window_.until - window_.since);
  const auto columnOf = [&](std::time_t when) {
    const long double at = static_cast<long double>(when - window_.since) / length *
                           static_cast<long double>(cells_.size());
    return std::min(cells_.size() - 1, static_cast<std::size_t>(std::max(0.0L, at)));
  };
  const std::size_t first = columnOf(clipped.start);
  // The end is exclusive, so the last second decides: in a window 0..100 with 4 columns, 20..50
  // marks columns 0 and 1 but not 2.
  const std::size_t last = columnOf(clipped.end - 1);
  for (std::size_t column = first; column <= last; ++column) {
    Span& span = clipped.state == HostState::kUp ? cells_[column].up : cells_[column].down;
    const std::time_t start = std::max(clipped.start, columnStart(column));
    const std::time_t end =
        column + 1 < cells_.size() ? std::min(clipped.end, columnStart(column + 1)) : clipped.end;
    // With rounded starts a share can be empty: of 100 seconds in 3 columns, second 33 falls into
    // column 0, which ends at 33. The column is marked all the same.
    widen(span.any, span.from, span.to, start, std::max(start, end));
  }
}

std::vector<StripSegment> Strip::segments() const {
  std::vector<StripSegment> result;
  for (std::size_t column = 0; column < cells_.size(); ++column) {
    const Cell& cell = cells_[column];
    HostState state = HostState::kUnknown;
    Span span{columnStart(column),
              column + 1 < cells_.size() ? columnStart(column + 1) : window_.until, true};
    if (cell.down.any) {
      state = HostState::kDown;
      span = cell.down;
    } else if (cell.up.any) {
      state = HostState::kUp;
      span = cell.up;
    }
    if (!result.empty() && result.back().state == state) {
      result.back().columns += 1;
      // The joined span reaches from the first start to the latest end, so it can include up time
      // between two outages.
      result.back().to = std::max(result.back().to, span.to);
      continue;
    }
    result.push_back(StripSegment{state, column, 1, span.from, span.to});
  }
  return result;
}

}  // namespace report
