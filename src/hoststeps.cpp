/*
 * Drives a host's state from its rounds. countRequest opens a round, countReply marks it answered
 * and refills cyclesLeft, and endRound, called before the next round opens, takes one off
 * cyclesLeft if no reply came. Only a change of state writes a log line and posts an event, so a
 * host that stays up or stays gone is silent.
 */
#include "hoststeps.h"

#include "eventlog.h"

LONG cyclesLeftFor(ULONG cycles) {
  constexpr ULONG kMost = 0x7FFFFFFFu;
  return static_cast<LONG>(cycles < kMost ? cycles : kMost);
}

std::uint64_t answerWindowNs(const Pacing& pacing) {
  // Both factors are below 2^32, so the product in seconds fits; a window
  // longer than 64 bits of nanoseconds hold (584 years) has no end.
  constexpr std::uint64_t kNsPerSecond = 1000000000u;
  constexpr std::uint64_t kLongest = UINT64_MAX / kNsPerSecond;
  const std::uint64_t seconds = static_cast<std::uint64_t>(pacing.cycles) * pacing.interval;
  return seconds < kLongest ? seconds * kNsPerSecond : UINT64_MAX;
}

void HostStep::endRound(ULONG cycles, std::FILE* log, EventQueue* events) {
  // Before the host's first request there is no round to judge, so nothing is counted down.
  if (!host_.roundOpen) return;
  host_.roundOpen = false;
  if (host_.roundAnswered) return;
  // A full count means this is the first unanswered round of the run. With cycles 3, the count
  // goes 3, 2, 1, 0 and the outage is dated at the round that found 3.
  if (host_.cyclesLeft == cyclesLeftFor(cycles)) host_.firstUnansweredTime = host_.roundTime;
  if (host_.cyclesLeft > 0) --host_.cyclesLeft;
  // A gone host keeps its count at 0, so the state test is what stops a second DISappear line.
  if (host_.cyclesLeft > 0 || host_.state == HostDesc::kGone) return;
  host_.state = HostDesc::kGone;
  host_.downSince = host_.firstUnansweredTime;
  host_.metrics.changedAt = host_.downSince;
  char line[kEventLineMax];
  const std::size_t length =
      formatDisappearLine(line, host_.name, host_.downSince, host_.sockErrno);
  if (!writeEventLine(log, line, length)) ++host_.metrics.linesLost;
  if (events != nullptr) events->post(disappearEvent(host_));
}

USHORT HostStep::takeSequence() {
  const USHORT seq = host_.seq;
  host_.seq = static_cast<USHORT>(seq + 1);
  return seq;
}

void HostStep::countRequest(USHORT seq, std::uint64_t sendNs, std::time_t sendTime, LONG sendErrno,
                            bool firstOfRound) {
  // A failed send must overwrite the slot too, or the time of the request 32 numbers earlier would
  // pass for this one's.
  host_.sentNs[seq % kRecentRequests] = sendErrno == 0 ? sendNs : HostDesc::kNotSent;
  if (sendErrno != 0) {
    host_.sockErrno = sendErrno;
  } else {
    ++host_.metrics.requests;
    host_.metrics.countRequest(seq);
  }
  if (!firstOfRound) return;
  host_.roundOpen = true;
  host_.roundAnswered = false;
  host_.roundTime = sendTime;
}

bool HostStep::answersARecentRequest(USHORT seq, std::uint64_t nowNs, const Pacing& pacing) const {
  // How many requests ago seq went out: 1 for the latest.
  const auto age = static_cast<USHORT>(host_.seq - seq);
  // The 16-bit difference holds across the wrap: with 2 as the next number, seq 65535 has age 3.
  // Age 0 is a number not yet sent.
  if (age == 0 || age > kRecentRequests) return false;
  const std::uint64_t sent = host_.sentNs[seq % kRecentRequests];
  if (sent == HostDesc::kNotSent) return false;
  // A reading taken before the send time is accepted first, since the unsigned subtraction would
  // wrap to a huge age.
  return nowNs < sent || nowNs - sent <= answerWindowNs(pacing);
}

bool HostStep::countReply(USHORT seq, std::uint64_t nowNs, std::time_t now, const Pacing& pacing,
                          std::FILE* log, EventQueue* events, std::uint64_t receivedNs) {
  if (!answersARecentRequest(seq, nowNs, pacing)) return false;
  // The result is ignored: a duplicate adds nothing to the metrics but still answers the round.
  host_.metrics.countReply(seq,
                           roundTripNs(host_.sentNs[seq % kRecentRequests], receivedNs, nowNs));
  host_.roundAnswered = true;
  host_.cyclesLeft = cyclesLeftFor(pacing.cycles);
  if (host_.state == HostDesc::kUp) return true;
  // Read before the state is overwritten, as the event tells a return from a first appearance.
  const bool afterOutage = host_.state == HostDesc::kGone;
  host_.state = HostDesc::kUp;
  host_.sockErrno = 0;
  char line[kEventLineMax];
  const std::size_t length = formatAppearLine(line, host_.name, now);
  host_.metrics.changedAt = now;
  if (!writeEventLine(log, line, length)) ++host_.metrics.linesLost;
  if (events != nullptr) events->post(appearEvent(host_, now, afterOutage));
  return true;
}
