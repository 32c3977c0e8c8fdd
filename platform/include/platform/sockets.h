// Socket services with the shapes of the 32-bit OS/2 TCP/IP interface.
//
// Thin wrappers over the Linux socket calls. Every call is safe from any
// thread and never throws. A failing call returns a negative value (or null)
// and records the calling thread's socket error, 10000 + errno, for
// sock_errno(); a call that succeeds leaves it alone.
//
// The names live in namespace os2 because several of them (socket, select,
// sendto, ...) would clash with the C library's own declarations; constants
// and set helpers get names that no C library macro can replace.
#pragma once

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

namespace os2 {

inline constexpr int kAfInet = 2;
inline constexpr int kAfInet6 = 10;
inline constexpr int kSockDgram = 2;
inline constexpr int kSockRaw = 3;
inline constexpr ULONG kInaddrNone = 0xFFFFFFFFu;

// Socket error numbers callers test: 10000 + errno.
inline constexpr int SOCEINTR = 10004;   // the wait was interrupted or cancelled
inline constexpr int SOCEBADF = 10009;   // not an open socket
inline constexpr int SOCEINVAL = 10022;  // a bad argument
inline constexpr int SOCEMFILE = 10024;  // too many open sockets

// IPv4 socket address, 16 bytes: family, port and address in network order.
struct sockaddr_in {
  USHORT sin_family;
  USHORT sin_port;
  ULONG sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

// IPv6 socket address, 28 bytes: family, port, flow label, the address in
// network order and, for a link-local address, the interface it lies on.
struct sockaddr_in6 {
  USHORT sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  BYTE sin6_addr[16];
  ULONG sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

// Read (and write/exception) set for select: 2048 sockets, socket s is bit
// s % 32 of word s / 32.
inline constexpr int kFdSetSize = 2048;
struct fd_set {
  ULONG fds_bits[kFdSetSize / 32];
};
inline void fdZero(fd_set* set) noexcept {
  for (ULONG& word : set->fds_bits) word = 0;
}
inline void fdSet(int s, fd_set* set) noexcept { set->fds_bits[s / 32] |= 1u << (s % 32); }
inline void fdClr(int s, fd_set* set) noexcept { set->fds_bits[s / 32] &= ~(1u << (s % 32)); }
inline bool fdIsSet(int s, const fd_set* set) noexcept {
  return (set->fds_bits[s / 32] >> (s % 32) & 1u) != 0;
}

struct timeval {
  LONG tv_sec;
  LONG tv_usec;
};

struct protoent {
  char* p_name;
  char** p_aliases;
  int p_proto;
};

struct hostent {
  char* h_name;
  char** h_aliases;
  int h_addrtype;
  int h_length;
  char** h_addr_list;  // 4-byte addresses in network order, null-terminated
};

// 0: the stack is ready. Calling it more than once is harmless.
int sock_init() noexcept;

// A new socket, or -1. Socket numbers are below kFdSetSize; a socket that
// would not fit in an fd_set is refused with SOCEMFILE.
int socket(int domain, int type, int protocol) noexcept;

// Releases the socket and its cancel mark. 0, or -1 (SOCEBADF).
int soclose(int s) noexcept;

// Sends one datagram; the system adds the IPv4 header. Bytes sent, or -1.
// An armed FaultSite::SocketSend fault fails it with sock_errno() equal to the
// fault's code.
int sendto(int s, const void* buffer, int length, int flags, const sockaddr_in* to,
           int toLength) noexcept;

// The same to an IPv6 address; the system adds the IPv6 header and, on a
// raw ICMPv6 socket, the checksum.
int sendto(int s, const void* buffer, int length, int flags, const sockaddr_in6* to,
           int toLength) noexcept;

// Receives one datagram, cut to the buffer; for a raw socket the IPv4 header
// comes first. Bytes received, or -1. `from` and `fromLength` may be null.
int recvfrom(int s, void* buffer, int length, int flags, sockaddr_in* from,
             int* fromLength) noexcept;

// Waits until a socket of the sets is ready or the time limit (null: none)
// passes. Leaves only the ready sockets in the sets and returns their count,
// 0 on time-out, -1 on failure. A socket of the sets that was cancelled with
// so_cancel, before or during the wait, makes it return -1 with SOCEINTR and
// the cancel is used up. Signals do not end the wait; a thread kill does, and
// so this call is not noexcept: the kill unwinds through it.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, timeval* timeout);

// Marks the socket cancelled: the select waiting on it, or else the next one,
// returns -1 with SOCEINTR. Prints nothing. 0, or -1 (SOCEBADF).
int so_cancel(int s) noexcept;

// The calling thread's last socket error, 10000 + errno.
int sock_errno() noexcept;

// Prints "prefix: text" (just the text for an empty prefix) and a line end for
// the last socket error on the standard error stream.
void psock_errno(const char* prefix) noexcept;

// Dotted IPv4 text to an address in network order, kInaddrNone when the text
// is not one (so 255.255.255.255 reads as not an address).
ULONG inet_addr(const char* text) noexcept;

// The entry of a protocol name, or null. The entry belongs to the calling
// thread and stays valid until its next call.
protoent* getprotobyname(const char* name) noexcept;

// The IPv4 entry of a host name, or null; its addresses in the order the
// host database lists them. The entry belongs to the calling thread and
// stays valid until its next call.
hostent* gethostbyname(const char* name) noexcept;

// As gethostbyname for the family kAfInet or kAfInet6; an IPv6 entry holds
// 16-byte addresses. Shares gethostbyname's entry.
hostent* gethostbyname2(const char* name, int family) noexcept;

}  // namespace os2

namespace platform {

// Why the calling thread's last os2::gethostbyname gave null, in the
// resolver's words ("Unknown host", "Host name lookup failure" when no name
// server answered, ...).
const char* lastLookupFailure() noexcept;

// IPv6 text, with an optional zone after "%" (an interface name or number,
// which a link-local address needs), to an address; false when the text is
// not one or names no interface.
bool ipv6Address(const char* text, os2::sockaddr_in6* to) noexcept;

// The address as IPv6 text, with its zone when it has one, in text (which
// needs room for 64 bytes). Returns text.
char* ipv6Text(const os2::sockaddr_in6& address, char* text, int size) noexcept;

}  // namespace platform

NLOS2_API_END
