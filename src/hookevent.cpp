// Hook events from the host records, and the environment they become.
#include "hookevent.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/sockets.h"

// Turns what is known at a log line into a HookEvent, and a HookEvent into the environment strings
// of a hook program. The event constructors copy name, addresses and times out of the host record,
// so an event stays valid however the record changes later. HookEnvironment::build then formats
// those values through the text helpers below. The environment's fixed entries are set once by its
// constructor, and each build overwrites the rest, which ends the validity of the list returned
// before.
HookEvent markEvent(HookEvent::Kind kind, std::time_t when) {
  HookEvent event;
  event.kind = kind;
  event.time = when;
  return event;
}

namespace {

HookEvent hostEvent(HookEvent::Kind kind, const HostDesc& host, std::time_t when) {
  HookEvent event;
  event.kind = kind;
  // The log's "%26.26s" less its padding: the name's first 26 characters.
  std::snprintf(event.host, sizeof event.host, "%.26s", host.name);
  event.address = host.addr.sin_addr;
  event.address6 = host.addr6;
  event.time = when;
  return event;
}

}  // namespace

HookEvent disappearEvent(const HostDesc& host) {
  HookEvent event = hostEvent(HookEvent::Kind::disappear, host, host.downSince);
  event.cause = host.sockErrno;
  return event;
}

HookEvent appearEvent(const HostDesc& host, std::time_t when, bool afterOutage) {
  HookEvent event = hostEvent(HookEvent::Kind::appear, host, when);
  event.afterOutage = afterOutage;
  event.downSince = afterOutage ? host.downSince : 0;
  return event;
}

const char* kindName(HookEvent::Kind kind) {
  switch (kind) {
    case HookEvent::Kind::start:
      return "start";
    case HookEvent::Kind::stop:
      return "stop";
    case HookEvent::Kind::appear:
      return "appear";
    case HookEvent::Kind::disappear:
      return "disappear";
  }
  return "";
}

std::string isoTime(std::time_t when) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return "";
  // One byte of the buffer is kept from strftime for the colon inserted below. strftime gives 0
  // when the text does not fit, and the length check keeps the index arithmetic from going below
  // the start.
  char text[64];
  // %z gives "+0100"; the extended form of the date wants "+01:00".
  const std::size_t length = std::strftime(text, sizeof text - 1, "%Y-%m-%dT%H:%M:%S%z", &local);
  if (length < 5) return "";
  // Moves the NUL and the two minute digits up by one, last first so that none is overwritten
  // unread: 24 characters ending in "+0100" become 25 ending in "+01:00".
  text[length + 1] = '\0';
  text[length] = text[length - 1];
  text[length - 1] = text[length - 2];
  text[length - 2] = ':';
  return text;
}

std::string dottedAddress(ULONG address) {
  unsigned char bytes[4];
  // Copying the bytes as they lie in memory gives the dotted order on any byte order of the
  // machine.
  std::memcpy(bytes, &address, sizeof bytes);  // network byte order
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

std::string hostAddressText(ULONG address, const os2::sockaddr_in6& address6) {
  if (address6.sin6_family != os2::kAfInet6) return dottedAddress(address);
  char text[64];
  return platform::ipv6Text(address6, text, sizeof text);
}

namespace {

std::string addressText(const HookEvent& event) {
  return hostAddressText(event.address, event.address6);
}

void assign(std::string& entry, const char* name, const std::string& value) {
  entry.assign(name);
  entry += '=';
  entry += value;
}

}  // namespace

// The fixed entries fill the front of the array: with PATH, 2 and the 8 of build make the 10 of
// kVariables.
HookEnvironment::HookEnvironment(const char* path, const std::string& logPath) {
  assign(entries_[fixed_++], "KARVO_LOG", logPath);
  if (path != nullptr) assign(entries_[fixed_++], "PATH", path);
}

const char* const* HookEnvironment::build(const HookEvent& event) {
  const bool host =
      event.kind == HookEvent::Kind::appear || event.kind == HookEvent::Kind::disappear;
  std::size_t next = fixed_;
  assign(entries_[next++], "KARVO_EVENT", kindName(event.kind));
  assign(entries_[next++], "KARVO_HOST", event.host);
  assign(entries_[next++], "KARVO_ADDRESS", host ? addressText(event) : "");
  assign(entries_[next++], "KARVO_TIME", isoTime(event.time));
  assign(entries_[next++], "KARVO_EPOCH", std::to_string(event.time));
  assign(entries_[next++], "KARVO_CAUSE",
         event.cause != 0 ? "sock_errno = " + std::to_string(event.cause) : "");
  // A clock set back during the outage gives 0 seconds, not a negative count.
  const std::time_t down = event.time > event.downSince ? event.time - event.downSince : 0;
  assign(entries_[next++], "KARVO_DOWN_SINCE", event.afterOutage ? isoTime(event.downSince) : "");
  assign(entries_[next++], "KARVO_DOWN_SECONDS", event.afterOutage ? std::to_string(down) : "");
  // The pointers are taken only after the last assignment, since assigning to a string can move
  // its characters.
  for (std::size_t i = 0; i < next; ++i) pointers_[i] = entries_[i].c_str();
  pointers_[next] = nullptr;
  return pointers_.data();
}
