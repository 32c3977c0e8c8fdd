#include "hoststeps.h"

#include <cstdint>
#include <limits>

#include "eventlog.h"

LONG cyclesLeftFor(ULONG cycles) {
  constexpr ULONG kMost = 0x7FFFFFFFu;
  return static_cast<LONG>(cycles < kMost ? cycles : kMost);
}

std::time_t firstUnansweredTime(std::time_t sendTime, const Pacing& pacing) {
  // Both factors are below 2^32, so the product fits 64 unsigned bits.
  const std::uint64_t back =
      static_cast<std::uint64_t>(pacing.cycles > 0 ? pacing.cycles - 1 : 0) * pacing.interval;
  const std::int64_t earliest = std::numeric_limits<std::int64_t>::min() / 2;
  const std::int64_t send = sendTime;
  if (send <= earliest) return static_cast<std::time_t>(send);
  const std::uint64_t room =
      static_cast<std::uint64_t>(send) - static_cast<std::uint64_t>(earliest);
  if (back > room) return static_cast<std::time_t>(earliest);
  return static_cast<std::time_t>(send - static_cast<std::int64_t>(back));
}

void HostStep::countUnanswered(const Pacing& pacing, std::time_t sendTime, LONG sendErrno,
                               std::FILE* log, EventQueue* events) {
  if (sendErrno != 0) host_.sockErrno = sendErrno;
  if (host_.cyclesLeft > 0) --host_.cyclesLeft;
  if (host_.cyclesLeft > 0 || host_.state == HostDesc::kGone) return;
  host_.state = HostDesc::kGone;
  host_.downSince = firstUnansweredTime(sendTime, pacing);
  char line[kEventLineMax];
  const std::size_t length =
      formatDisappearLine(line, host_.name, host_.downSince, host_.sockErrno);
  writeEventLine(log, line, length);
  if (events != nullptr) events->post(disappearEvent(host_));
}

void HostStep::countReply(ULONG cycles, std::time_t now, std::FILE* log, EventQueue* events) {
  host_.cyclesLeft = cyclesLeftFor(cycles);
  if (host_.state == HostDesc::kUp) return;
  const bool afterOutage = host_.state == HostDesc::kGone;
  host_.state = HostDesc::kUp;
  host_.sockErrno = 0;
  char line[kEventLineMax];
  const std::size_t length = formatAppearLine(line, host_.name, now);
  writeEventLine(log, line, length);
  if (events != nullptr) events->post(appearEvent(host_, now, afterOutage));
}
