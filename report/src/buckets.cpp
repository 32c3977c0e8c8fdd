/*
 * Spreads the up and down seconds and the outages of one host over the pieces between shared
 * edges. pieceOf finds the first piece touched, and both add methods walk on from there until the
 * period or outage ends. Fewer than two edges leave no pieces, and then both return before they
 * look at an edge.
 */
#include "buckets.h"

#include <algorithm>
#include <utility>

namespace report {

Buckets::Buckets(Edges edges) : edges_(std::move(edges)) {
  if (edges_ && edges_->size() > 1) buckets_.resize(edges_->size() - 1);
}

std::size_t Buckets::pieceOf(std::time_t when) const {
  const auto after = std::upper_bound(edges_->begin(), edges_->end(), when);
  // With edges 0, 10, 20 the moment 10 belongs to piece 1; moments before 0 are clamped to piece
  // 0.
  const auto index = static_cast<std::size_t>(std::max<std::ptrdiff_t>(1, after - edges_->begin()));
  return std::min(index - 1, buckets_.size() - 1);
}

void Buckets::add(const Period& clipped) {
  if (buckets_.empty() || clipped.state == HostState::kUnknown || clipped.end <= clipped.start) {
    return;
  }
  for (std::size_t piece = pieceOf(clipped.start);
       piece < buckets_.size() && start(piece) < clipped.end; ++piece) {
    const long long seconds =
        std::min(clipped.end, end(piece)) - std::max(clipped.start, start(piece));
    if (seconds <= 0) continue;
    Bucket& bucket = buckets_[piece];
    (clipped.state == HostState::kUp ? bucket.upSeconds : bucket.downSeconds) += seconds;
  }
}

void Buckets::addOutage(std::time_t outageStart, std::time_t outageEnd) {
  if (buckets_.empty() || outageStart >= edges_->back()) return;
  if (outageEnd < edges_->front() || (outageEnd == edges_->front() && outageEnd > outageStart)) {
    return;
  }
  // An outage of no length counts in the piece of its moment.
  for (std::size_t piece = pieceOf(outageStart); piece < buckets_.size(); ++piece) {
    ++buckets_[piece].outages;
    // An outage that ends exactly on an edge does not count in the next piece.
    if (end(piece) >= outageEnd) break;
  }
}

}  // namespace report
