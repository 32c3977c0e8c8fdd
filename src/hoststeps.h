// What the sender and the receiver do to one host record: the sender sends a
// request and counts it unanswered, the receiver counts a reply. Each step
// runs whole under the host's step lock, its log line included, so the two
// workers' steps on one host never interleave and no reply is lost.
#pragma once

#include <cstdio>
#include <ctime>

#include "eventqueue.h"
#include "hostlist.h"
#include "mutexlock.h"
#include "platform/os2types.h"

struct Pacing {
  ULONG interval;  // seconds between the starts of two sweeps
  ULONG cycles;    // unanswered requests in a row after which a host is gone
};

// The count a host starts from and returns to with each reply. A count of
// cycles above what LONG holds is capped, so it never reads as negative.
LONG cyclesLeftFor(ULONG cycles);

// One worker's step on one host: the host's step lock is held from
// construction to destruction. The sender sends its request inside the step,
// so a reply that the receiver reads before sendto returns waits for the step
// to end and is counted after its own request, never before it.
class HostStep {
 public:
  explicit HostStep(HostDesc& host) : host_(host), lock_(host.stepLock) {}
  HostStep(const HostStep&) = delete;
  HostStep& operator=(const HostStep&) = delete;

  // After a request went out at sendTime (calendar seconds): sendErrno, when
  // not 0, is the socket error of a failed send. Counts the request down; on
  // the cycles-th unanswered one marks the host gone and logs the DISappear
  // line dated back to the first of them. Each line written is also posted
  // to events, when there are events.
  void countUnanswered(const Pacing& pacing, std::time_t sendTime, LONG sendErrno, std::FILE* log,
                       EventQueue* events = nullptr);

  // A reply handled at now: sets the count back and, when the host was not
  // up, marks it up, clears its socket error and logs the appear line.
  void countReply(ULONG cycles, std::time_t now, std::FILE* log, EventQueue* events = nullptr);

 private:
  HostDesc& host_;
  MutexLock lock_;
};

// The time a DISappear line shows: sendTime less (cycles - 1) intervals,
// kept within what time_t can hold.
std::time_t firstUnansweredTime(std::time_t sendTime, const Pacing& pacing);
