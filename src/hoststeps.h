// What the sender and the receiver do to one host record: the sender counts
// an unanswered request, the receiver counts a reply. Each step runs whole
// under the host's step lock, its log line included, so the two workers'
// steps on one host never interleave and no reply is lost.
#pragma once

#include <cstdio>
#include <ctime>

#include "hostlist.h"
#include "platform/os2types.h"

struct Pacing {
  ULONG interval;  // seconds between the starts of two sweeps
  ULONG cycles;    // unanswered requests in a row after which a host is gone
};

// After a request to host went out at sendTime (calendar seconds):
// sendErrno, when not 0, is the socket error of a failed send. Counts the
// request down; on the cycles-th unanswered one marks the host gone and logs
// the DISappear line dated back to the first of them.
void countUnanswered(HostDesc& host, const Pacing& pacing, std::time_t sendTime, LONG sendErrno,
                     std::FILE* log);

// The count a host starts from and returns to with each reply. A count of
// cycles above what LONG holds is capped, so it never reads as negative.
LONG cyclesLeftFor(ULONG cycles);

// A reply for host handled at now: sets its count back and, when it was not
// up, marks it up, clears its socket error and logs the appear line.
void countReply(HostDesc& host, ULONG cycles, std::time_t now, std::FILE* log);

// The time a DISappear line shows: sendTime less (cycles - 1) intervals,
// kept within what time_t can hold.
std::time_t firstUnansweredTime(std::time_t sendTime, const Pacing& pacing);
