// One host's row of the timeline picture: the window cut into columns, each
// coloured by the worst state it holds, so that a short outage stays visible
// however long the window and the picture's size does not grow with the log.
#pragma once

#include <cstddef>
#include <ctime>
#include <vector>

#include "timeline.h"
#include "window.h"

namespace report {

struct StripSegment {
  HostState state = HostState::kUnknown;  // unknown also stands for unmonitored
  std::size_t firstColumn = 0;
  std::size_t columns = 0;
  std::time_t from = 0;  // the first and last moment of that state within it
  std::time_t to = 0;
};

class Strip {
 public:
  Strip() = default;
  Strip(const Window& window, std::size_t columns);

  bool empty() const { return cells_.empty(); }
  std::size_t columns() const { return cells_.size(); }
  void add(const Period& clipped);
  // Neighbouring columns of one colour joined, left to right.
  std::vector<StripSegment> segments() const;

 private:
  struct Span {
    std::time_t from = 0;
    std::time_t to = 0;
    bool any = false;
  };
  struct Cell {
    Span up;
    Span down;
  };
  std::time_t columnStart(std::size_t column) const;

  Window window_;
  std::vector<Cell> cells_;
};

}  // namespace report
