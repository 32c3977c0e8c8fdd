/*
 * Measures round trips, sorts them into doubling buckets and counts one reply per request; the
 * clock helpers return 0 rather than let an unsigned difference wrap.
 */
#include "hostmetrics.h"

std::size_t rttBucket(std::uint64_t rttNs) {
  std::uint64_t bound = kFirstRttBoundNs;
  // 120000 ns exceeds 50000 and 100000 but not 200000, so it lands in bucket 2.
  for (std::size_t bucket = 0; bucket < kRttBounds; ++bucket, bound *= 2) {
    if (rttNs <= bound) return bucket;
  }
  return kRttBounds;
}

bool HostMetrics::countReply(USHORT seq, std::uint64_t rttNs) {
  // The bit stays set until countRequest clears it, so a duplicate leaves here before any total
  // changes.
  if ((answered_ & bitOf(seq)) != 0) return false;
  answered_ |= bitOf(seq);
  ++replies;
  ++rttCounts[rttBucket(rttNs)];
  rttSumNs += rttNs;
  lastRttNs = rttNs;
  return true;
}

std::uint64_t roundTripNs(std::uint64_t sentNs, std::uint64_t stampNs, std::uint64_t readNs) {
  if (readNs < sentNs) return 0;
  if (stampNs != 0 && stampNs >= sentNs && stampNs <= readNs) return stampNs - sentNs;
  return readNs - sentNs;
}

std::uint64_t monotonicReceiveNs(std::uint64_t stampCalendarNs, std::uint64_t nowMonotonicNs,
                                 std::uint64_t nowCalendarNs) {
  if (stampCalendarNs == 0 || stampCalendarNs > nowCalendarNs) return 0;
  const std::uint64_t age = nowCalendarNs - stampCalendarNs;
  return age < nowMonotonicNs ? nowMonotonicNs - age : 0;
}
