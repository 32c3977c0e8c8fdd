// What a program does right after it opened its raw socket: give the socket
// room for a burst of datagrams, then give up the privileges that opening it
// took, so nothing after start-up runs privileged.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/sockets.h"

NLOS2_API_BEGIN

namespace platform {

// Asks for a receive queue of at least `bytes` on socket s, beyond the
// system's usual ceiling when the process may (CAP_NET_ADMIN), else up to
// that ceiling. Returns the size the socket now has, or -1 with errno set.
int sizeReceiveBuffer(int s, int bytes) noexcept;

// Has the raw ICMP socket s deliver echo replies only: the echo requests a
// host sends itself and every other ICMP message stay out of its queue and
// cost no wake-up. 0, or -1 with errno set.
int acceptOnlyEchoReplies(int s) noexcept;

// The same for a raw ICMPv6 socket: only ICMPv6 echo replies are queued.
int acceptOnlyEchoReplies6(int s) noexcept;

// A slot for receiveQueued: room for one datagram, and what was received.
struct Datagram {
  void* buffer = nullptr;
  int capacity = 0;
  int length = 0;             // bytes stored; a longer datagram is cut to capacity
  os2::sockaddr_in from{};    // the sender, for an IPv4 socket
  os2::sockaddr_in6 from6{};  // the sender, for an IPv6 socket
  // When the system received it, in nanoseconds of calendar time, on a
  // socket that stamps receive times (stampReceiveTimes); 0 when unknown.
  std::uint64_t receivedNs = 0;
};

// Has the system note on socket s when each datagram arrives, which
// receiveQueued then hands over: a time taken before any queueing or
// scheduling delay. 0, or -1 with errno set.
int stampReceiveTimes(int s) noexcept;

// Reads, in one system call and without waiting, the datagrams already
// queued on socket s, in order, at most count (and 16) of them, one per slot. The
// number read (0 when none was queued), or -1 with os2::sock_errno() set.
int receiveQueued(int s, Datagram* slots, int count) noexcept;

// A set-uid install goes back to the real user and group for good, which
// also ends its capabilities. Otherwise the calling thread keeps, of what
// it holds, only root's file access (reading and writing any file whatever
// its owner and mode) and the right to take another user's file-system
// identity, effective and permitted; the rest, CAP_NET_RAW included, is
// gone. For a program run as root, whose files lie in a user's folder that
// it opens as that user (platform/fileaccess.h). Call it before any other
// thread is started. 0, or -1 with errno set.
int keepFileAccessOnly() noexcept;

// A set-uid install goes back to the real user and group for good; then the
// calling thread's effective, permitted and inheritable capabilities are
// emptied. Call it before any other thread is started: threads started
// later inherit the empty sets. 0, or -1 with errno set.
int dropPrivileges() noexcept;

}  // namespace platform

NLOS2_API_END
