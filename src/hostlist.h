// The watched hosts: one record per usable line of the host list, the table
// that holds them, and the reader that fills the table from karvo.ini.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "hostmetrics.h"
#include "platform/os2types.h"
#include "platform/sockets.h"
#include "ptrarray.h"

inline constexpr int kHostNameSize = 120;  // the read buffer: 119 characters and a NUL
inline constexpr ULONG kHostTableCapacity = 256;

// How many of a host's latest requests a reply may still answer. A power of
// two, so that sequence numbers modulo it index the send times.
inline constexpr USHORT kRecentRequests = 32;
static_assert(kRecentRequests <= 32, "HostMetrics keeps one bit per recent request");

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
  // A host watched with ICMPv6.
  HostDesc(const char* nameText, USHORT id, const os2::sockaddr_in6& address, ULONG cycles);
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
  os2::sockaddr_in addr;    // an IPv4 host's address; all zero for an IPv6 host
  os2::sockaddr_in6 addr6;  // an IPv6 host's address; all zero for an IPv4 host
  bool ipv6() const { return addr6.sin6_family == os2::kAfInet6; }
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
  HostMetrics metrics;
  // Held by a worker for its whole step on this host, log line included, so
  // the sender's and the receiver's steps never interleave.
  HMTX stepLock = 0;
};

// Two IPv6 addresses are the same, zones included.
bool sameAddress(const os2::sockaddr_in6& a, const os2::sockaddr_in6& b);

// The host table, with the look-ups in table order.
class HostDescList : public PtrArray<HostDesc> {
 public:
  using PtrArray<HostDesc>::PtrArray;
  HostDesc* findById(USHORT id) const;
  HostDesc* findByAddr(ULONG address) const;                     // network byte order
  HostDesc* findByAddr(const os2::sockaddr_in6& address) const;  // the zone included
};

// What a host text resolved to: the address in network byte order, or
// kInaddrNone and why not.
struct Resolution {
  ULONG address = os2::kInaddrNone;
  const char* failure = "";      // a lasting text; "" when resolved
  bool lookedUp = false;         // the failure was a name's lookup, which may go otherwise later
  os2::sockaddr_in6 address6{};  // an IPv6 address, in place of address, when its family is set
  bool ipv6() const { return address6.sin6_family == os2::kAfInet6; }
  bool resolved() const { return address != os2::kInaddrNone || ipv6(); }
};

// A host text to an address: a dotted IPv4 address, an IPv6 address (with
// its zone), or else the first IPv4 address of the name's entry, and when
// it has none, its first IPv6 address. Unresolved when none of these, and
// for the addresses that cannot be watched: 0.0.0.0, 255.255.255.255, ::
// and the multicast ones.
Resolution resolveHost(const char* hostText);

using Resolver = Resolution (*)(const char* hostText);

// A new record for a host text that resolved, of its address's family; null
// when there is no memory for it.
HostDesc* newHost(const char* nameText, USHORT id, const Resolution& found, ULONG cycles);

// The most of a host list that is read; the rest of a longer file (a
// device, a runaway generator) is left unread.
inline constexpr unsigned long kHostListMaxBytes = 16ul << 20;

// In service mode, how often the names that did not resolve are looked up
// again: the service may start before the network.
inline constexpr int kLateLookupSeconds = 60;

// How the host list is read, besides from which file into which table.
struct HostListReading {
  std::string path;  // named, with the line number, where a line is refused
  USHORT identBase = 0;
  ULONG cycles = 1;
  Resolver resolve = resolveHost;
  bool keepUnresolved = false;  // hand back the names that did not resolve
};

// A line whose name did not resolve, kept to be looked up again.
struct UnresolvedHost {
  std::string name;      // what its record's name would be
  std::string hostText;  // what is looked up
  unsigned long line = 0;
};

// Reads the host list from file into list: one host per line, ";" in the first
// column for a comment, blanks around the host text ignored; lines longer than
// 119 characters count as several. Hosts get the identifiers identBase + 1,
// + 2, ... in file order. Lines that do not resolve are named on stderr, with
// the file, the line number and the reason, and skipped. Once the table is
// full, the first further usable line is named on stderr and reading stops;
// so it does after kHostListMaxBytes. Host text shows with its control
// bytes as '?'. When asked, the names that did not resolve come back (as
// many as the table holds), else nothing does.
std::vector<UnresolvedHost> readHostList(std::FILE* file, HostDescList& list,
                                         const HostListReading& how);
