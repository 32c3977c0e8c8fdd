// What one line of the event log tells a hook program: the record a worker
// hands over for each start, stop, appear and DISappear line, and the
// environment the program gets from it.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>

#include "hostlist.h"
#include "platform/os2types.h"

// The host field of a log line is 26 columns wide; a hook sees what the
// log shows.
inline constexpr std::size_t kEventHostSize = 27;

struct HookEvent {
  enum class Kind : unsigned char { start, stop, appear, disappear };

  Kind kind = Kind::start;
  char host[kEventHostSize] = {};  // the name as the log shows it; empty for start and stop
  ULONG address = 0;               // network byte order; 0 for start and stop
  os2::sockaddr_in6 address6{};    // an IPv6 host's address (its family set), in place of address
  std::time_t time = 0;            // the time the line shows
  LONG cause = 0;                  // the socket error a DISappear line names, or 0
  bool afterOutage = false;        // an appear line that ends an outage
  std::time_t downSince = 0;       // then: the time the outage's DISappear line showed
};

// The event of the start or the stop line, written at `when`.
HookEvent markEvent(HookEvent::Kind kind, std::time_t when);

// The event of the DISappear line just written for host: its time is the
// host's downSince, its cause the host's socket error.
HookEvent disappearEvent(const HostDesc& host);

// The event of the appear line written at `when`; afterOutage when the host
// was gone before (not merely unseen).
HookEvent appearEvent(const HostDesc& host, std::time_t when, bool afterOutage);

// "appear", "disappear", "start" or "stop".
const char* kindName(HookEvent::Kind kind);

// The environment of a hook program: every KARVO_ variable, empty where it
// does not apply, and PATH when the monitor has one. Built again for each
// event into the same strings.
class HookEnvironment {
 public:
  // path: the monitor's PATH, or null; logPath: the event log.
  HookEnvironment(const char* path, const std::string& logPath);

  // The null-terminated "NAME=value" list for `event`, valid until the next
  // call.
  const char* const* build(const HookEvent& event);

 private:
  static constexpr std::size_t kVariables = 10;
  std::array<std::string, kVariables> entries_;
  std::array<const char*, kVariables + 1> pointers_{};
  std::size_t fixed_ = 0;  // entries that stay the same for every event
};

// A time as ISO 8601 local time with its offset, "2003-03-04T10:00:00+01:00".
std::string isoTime(std::time_t when);

// An IPv4 address in network byte order as dotted text.
std::string dottedAddress(ULONG address);

// A host's address as its lines show it: dotted for IPv4, the IPv6 text
// (with its zone) when address6's family is set.
std::string hostAddressText(ULONG address, const os2::sockaddr_in6& address6);
