// One host's time cut into pieces at shared edges (the timeline's columns,
// the periods of --by): per piece the seconds up and down, and the outages
// that touch it. Whatever else a piece holds is unknown or unmonitored.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <vector>

#include "timeline.h"

namespace report {

using Edges = std::shared_ptr<const std::vector<std::time_t>>;

struct Bucket {
  long long upSeconds = 0;
  long long downSeconds = 0;
  std::size_t outages = 0;  // outages with any part in the piece
};

class Buckets {
 public:
  Buckets() = default;
  explicit Buckets(Edges edges);

  bool empty() const { return buckets_.empty(); }
  std::size_t size() const { return buckets_.size(); }
  const Bucket& operator[](std::size_t piece) const { return buckets_[piece]; }
  std::time_t start(std::size_t piece) const { return (*edges_)[piece]; }
  std::time_t end(std::size_t piece) const { return (*edges_)[piece + 1]; }
  const std::vector<std::time_t>& edges() const { return *edges_; }

  // A period already clipped to the window.
  void add(const Period& clipped);
  // An outage from `start` to `end` (the window's end when it is open).
  void addOutage(std::time_t start, std::time_t end);

 private:
  // The piece that holds `when`.
  std::size_t pieceOf(std::time_t when) const;

  Edges edges_;
  std::vector<Bucket> buckets_;
};

}  // namespace report
