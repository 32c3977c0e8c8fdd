// What the monitor counts for each host, beside its state: requests sent,
// replies counted, the round-trip times of the replies in fixed buckets, and
// when the state last changed. Changed only inside the host's steps, under
// its step lock, so the workers pay a few additions and no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/os2types.h"

// Upper bounds of the round-trip buckets: 50 µs, doubling up to 6.5536 s.
inline constexpr std::size_t kRttBounds = 18;
inline constexpr std::uint64_t kFirstRttBoundNs = 50000;

// The bucket of a round-trip time: the first whose bound it does not
// exceed, or kRttBounds for a longer time.
std::size_t rttBucket(std::uint64_t rttNs);

struct HostMetrics {
  std::uint64_t requests = 0;  // echo requests the system took
  std::uint64_t replies = 0;   // counted replies, at most one per request
  // Replies per bucket (not cumulative); the last holds the longer times.
  // 32 bits last 136 years at one reply a second, and keep the table small.
  std::array<std::uint32_t, kRttBounds + 1> rttCounts{};
  std::uint64_t rttSumNs = 0;
  std::uint64_t lastRttNs = 0;  // of the latest counted reply; 0 before it
  std::time_t changedAt = 0;    // the time of the latest appear or DISappear line; 0 before it
  std::uint64_t linesLost = 0;  // event lines of this host not written whole

  // Request seq went out.
  void countRequest(USHORT seq) { answered_ &= ~bitOf(seq); }
  // A reply to request seq came rttNs after it: counted unless the request
  // was answered before (a duplicate). True when counted.
  bool countReply(USHORT seq, std::uint64_t rttNs);

 private:
  static std::uint32_t bitOf(USHORT seq) { return 1u << (seq % 32u); }
  std::uint32_t answered_ = 0;  // one bit per recent request
};

// The round trip of a reply to a request sent at sentNs, on the monotonic
// clock: from the system's receive time stampNs when it lies between the
// send and readNs, when the reply was read; else up to readNs. A stamp
// taken on a clock that stepped meanwhile thus never gives a negative or
// an overlong time.
std::uint64_t roundTripNs(std::uint64_t sentNs, std::uint64_t stampNs, std::uint64_t readNs);

// A receive time in calendar nanoseconds (0: none) on the monotonic clock,
// given both clocks read at one moment just after it; 0 when it does not
// lie before that moment.
std::uint64_t monotonicReceiveNs(std::uint64_t stampCalendarNs, std::uint64_t nowMonotonicNs,
                                 std::uint64_t nowCalendarNs);
