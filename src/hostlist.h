// The watched hosts: one record per usable line of the host list, the table
// that holds them, and the reader that fills the table from karvo.ini.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/os2types.h"
#include "platform/sockets.h"
#include "ptrarray.h"

inline constexpr int kHostNameSize = 120;  // the read buffer: 119 characters and a NUL
inline constexpr ULONG kHostTableCapacity = 256;

// How many of a host's latest requests a reply may still answer. A power of
// two, so that sequence numbers modulo it index the send times.
inline constexpr USHORT kRecentRequests = 32;

// One watched host. Only the sender and the receiver change it after start,
// each inside its step on the host (hoststeps.h); name, icmpId and addr stay
// as created.
struct HostDesc {
  static constexpr LONG kUnseen = -1;
  static constexpr LONG kGone = 0;
  static constexpr LONG kUp = 1;
  // In sentNs: no request with that number went out.
  static constexpr std::uint64_t kNotSent = UINT64_MAX;
  static constexpr std::array<std::uint64_t, kRecentRequests> noneSent() {
    std::array<std::uint64_t, kRecentRequests> times{};
    times.fill(kNotSent);
    return times;
  }

  // address is in network byte order; nameText is cut to 119 characters.
  HostDesc(const char* nameText, USHORT id, ULONG address, ULONG cycles);
  ~HostDesc();
  HostDesc(const HostDesc&) = delete;
  HostDesc& operator=(const HostDesc&) = delete;

  char name[kHostNameSize];
  USHORT icmpId;
  USHORT seq = 0;   // of the next request
  LONG cyclesLeft;  // unanswered rounds still allowed before the host is gone
  LONG state = kUnseen;
  LONG sockErrno = 0;
  // While the host is gone: when its outage began, as its DISappear line
  // shows. Set in the step that marks it gone.
  std::time_t downSince = 0;
  os2::sockaddr_in addr;
  // The round: one interval, from the host's request of one sweep to that
  // of the next, with the retries sent within it.
  bool roundOpen = false;      // a round began and is not yet judged
  bool roundAnswered = false;  // a sound reply came during it
  std::time_t roundTime = 0;   // calendar time of the round's first request
  // Calendar time of the first round of the current run of unanswered ones:
  // the time the DISappear line shows.
  std::time_t firstUnansweredTime = 0;
  // Monotonic send time, in nanoseconds, of each of the latest requests, at
  // its sequence number modulo kRecentRequests.
  std::array<std::uint64_t, kRecentRequests> sentNs = noneSent();
  // Held by a worker for its whole step on this host, log line included, so
  // the sender's and the receiver's steps never interleave.
  HMTX stepLock = 0;
};

// The host table, with the two look-ups in table order.
class HostDescList : public PtrArray<HostDesc> {
 public:
  using PtrArray<HostDesc>::PtrArray;
  HostDesc* findById(USHORT id) const;
  HostDesc* findByAddr(ULONG address) const;  // network byte order
};

// A host text to an IPv4 address in network byte order: a dotted address, or
// else the first address of the name's entry; kInaddrNone when neither, and
// for 0.0.0.0, which cannot be watched.
ULONG resolveAddress(const char* hostText);

using Resolver = ULONG (*)(const char* hostText);

// Reads the host list from file into list: one host per line, ";" in the first
// column for a comment, blanks around the host text ignored; lines longer than
// 119 characters count as several. Hosts get the identifiers identBase + 1,
// + 2, ... in file order. Lines that do not resolve are named on stderr and
// skipped. Once the table is full, the first further usable line is named on
// stderr and reading stops.
void readHostList(std::FILE* file, HostDescList& list, USHORT identBase, ULONG cycles,
                  Resolver resolve = resolveAddress);
