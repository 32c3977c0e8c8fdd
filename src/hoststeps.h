// What the sender and the receiver do to one host record: the sender judges
// the round that ends and sends the requests of the next, the receiver counts
// a sound reply. Each step runs whole under the host's step lock, its log
// line included, so the two workers' steps on one host never interleave and
// no reply is lost.
//
// A round is one interval of a host, from its request of one sweep to its
// request of the next. It is answered when a sound reply of the host comes
// during it, whichever of the host's recent requests the reply answers. A
// host is gone when `cycles` rounds in a row went unanswered.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "eventqueue.h"
#include "hostlist.h"
#include "mutexlock.h"
#include "platform/os2types.h"

struct Pacing {
  ULONG interval;     // seconds between the starts of two sweeps
  ULONG cycles;       // unanswered rounds in a row after which a host is gone
  ULONG retries = 0;  // further requests in a round that is still unanswered
};

// The count a host starts from and returns to with each reply. A count of
// cycles above what LONG holds is capped, so it never reads as negative.
LONG cyclesLeftFor(ULONG cycles);

// How long after it went out a request may still be answered: `cycles`
// intervals, in nanoseconds.
std::uint64_t answerWindowNs(const Pacing& pacing);

// One worker's step on one host: the host's step lock is held from
// construction to destruction. The sender sends its request inside the step,
// so a reply that the receiver reads before sendto returns waits for the step
// to end and is counted after its own request, never before it.
class HostStep {
 public:
  explicit HostStep(HostDesc& host) : host_(host), lock_(host.stepLock) {}
  HostStep(const HostStep&) = delete;
  HostStep& operator=(const HostStep&) = delete;

  // At the host's next sweep, before its request: ends the round. A round
  // without a sound reply counts down; on the cycles-th in a row the host is
  // marked gone and the DISappear line, dated at the first of them, is
  // logged. Each line written is also posted to events, when there are
  // events.
  void endRound(ULONG cycles, std::FILE* log, EventQueue* events = nullptr);

  // The number the next request carries; advances the host's count.
  USHORT takeSequence();

  // After request seq went out: at sendNs on the monotonic clock and
  // sendTime in calendar seconds. sendErrno, when not 0, is the socket error
  // of a failed send, which cannot be answered. The first request of a
  // round (firstOfRound) opens it.
  void countRequest(USHORT seq, std::uint64_t sendNs, std::time_t sendTime, LONG sendErrno,
                    bool firstOfRound);

  // True while the host's round is open and unanswered: a retry is due.
  bool awaitsAnswer() const { return host_.roundOpen && !host_.roundAnswered; }

  // A reply to request seq, read at nowNs (monotonic) and now (calendar).
  // It counts only when seq is one of the host's latest requests and went
  // out within the answer window; then it answers the round, sets the count
  // back and, when the host was not up, marks it up, clears its socket error
  // and logs the appear line. True when it counted. receivedNs, when not 0,
  // is when the system received the reply, on the monotonic clock: the
  // round trip is measured to it rather than to nowNs.
  bool countReply(USHORT seq, std::uint64_t nowNs, std::time_t now, const Pacing& pacing,
                  std::FILE* log, EventQueue* events = nullptr, std::uint64_t receivedNs = 0);

 private:
  bool answersARecentRequest(USHORT seq, std::uint64_t nowNs, const Pacing& pacing) const;

  HostDesc& host_;
  MutexLock lock_;
};
