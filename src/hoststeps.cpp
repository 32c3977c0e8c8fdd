#include "hoststeps.h"

#include <cstdint>
#include <limits>

#include "eventlog.h"
#include "mutexlock.h"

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

void countUnanswered(HostDesc& host, const Pacing& pacing, std::time_t sendTime, LONG sendErrno,
                     std::FILE* log) {
  const MutexLock lock(host.stepLock);
  if (sendErrno != 0) host.sockErrno = sendErrno;
  if (host.cyclesLeft > 0) --host.cyclesLeft;
  if (host.cyclesLeft > 0 || host.state == HostDesc::kGone) return;
  host.state = HostDesc::kGone;
  char line[kEventLineMax];
  const std::size_t length =
      formatDisappearLine(line, host.name, firstUnansweredTime(sendTime, pacing), host.sockErrno);
  writeEventLine(log, line, length);
}

void countReply(HostDesc& host, ULONG cycles, std::time_t now, std::FILE* log) {
  const MutexLock lock(host.stepLock);
  host.cyclesLeft = cyclesLeftFor(cycles);
  if (host.state == HostDesc::kUp) return;
  host.state = HostDesc::kUp;
  host.sockErrno = 0;
  char line[kEventLineMax];
  const std::size_t length = formatAppearLine(line, host.name, now);
  writeEventLine(log, line, length);
}
