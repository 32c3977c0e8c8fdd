// ICMP and ICMPv6 echo messages: the Internet checksum, the 12-byte echo
// request and the identifier and sequence number of an echo reply in each
// form a socket delivers it.
#pragma once

#include <optional>

#include "platform/os2types.h"

inline constexpr int kEchoRequestLength = 12;
inline constexpr BYTE kIcmpEchoReply = 0;
inline constexpr BYTE kIcmpEchoRequest = 8;
inline constexpr BYTE kIcmp6EchoRequest = 128;
inline constexpr BYTE kIcmp6EchoReply = 129;

// The Internet checksum of length bytes, words read in the machine's order;
// stored back in that order it is right on the wire. An odd last byte counts
// as if a zero byte followed it.
USHORT inetChecksum(const unsigned char* data, int length);

// Fills the 12 bytes of packet with an echo request carrying id and seq,
// least significant byte first, and its checksum. The data bytes are zero.
void buildEchoRequest(unsigned char* packet, USHORT id, USHORT seq);

// The same for ICMPv6, with the checksum field left zero: its sum covers
// the IPv6 addresses, which the system fills in, and so the system also
// computes the checksum.
void buildEchoRequest6(unsigned char* packet, USHORT id, USHORT seq);

struct EchoReply {
  USHORT id;
  USHORT seq;
  friend bool operator==(const EchoReply&, const EchoReply&) = default;
};

// The identifier and sequence number of an echo reply in a datagram that
// starts with its IPv4 header, both read least significant byte first as
// buildEchoRequest wrote them; nothing when the datagram is too short for
// the header its first byte announces plus 8 ICMP bytes, is not an echo
// reply, or its ICMP checksum (over the rest of the datagram) is wrong.
std::optional<EchoReply> parseReply(const unsigned char* datagram, int length);

// The same for an ICMP message without its IPv4 header, as an ICMP datagram
// socket delivers it.
std::optional<EchoReply> parseEchoReply(const unsigned char* icmp, int length);

// The same for an ICMPv6 message, as both kinds of ICMPv6 socket deliver it:
// nothing unless it is an echo reply of at least 8 bytes. Its checksum has
// been verified by the system, which drops a message whose sum is wrong:
// only the system knows both addresses the sum covers.
std::optional<EchoReply> parseReply6(const unsigned char* icmp, int length);
