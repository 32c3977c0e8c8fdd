/*
 * Builds echo requests and takes the identifier and sequence number back out of replies. Both
 * builders share one layout, and only the IPv4 one adds a checksum. On the way back, parseReply
 * steps over the IPv4 header and hands the rest to parseEchoReply, which checks length, type and
 * checksum before the fields are read.
 */
#include "icmp.h"

#include <cstring>

USHORT inetChecksum(const unsigned char* data, int length) {
  // Unsigned so that no datagram length can overflow the sum.
  ULONG sum = 0;
  for (; length >= 2; data += 2, length -= 2) {
    USHORT word;
    // Copied rather than read through a cast pointer, since data may not be aligned for a USHORT.
    std::memcpy(&word, data, sizeof word);
    sum += word;
  }
  if (length == 1) {
    const unsigned char last[2] = {*data, 0};
    USHORT word;
    std::memcpy(&word, last, sizeof word);
    sum += word;
  }
  // Folds the carries back into 16 bits. The first fold can carry again: 0x2FFFF becomes 0x10001,
  // and the second fold leaves 2 in the low half.
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum += sum >> 16;
  return static_cast<USHORT>(~sum);
}

namespace {

void fillEchoRequest(unsigned char* packet, BYTE type, USHORT id, USHORT seq) {
  packet[0] = type;
  packet[1] = 0;
  packet[2] = 0;
  packet[3] = 0;
  packet[4] = static_cast<unsigned char>(id & 0xFFu);
  packet[5] = static_cast<unsigned char>(id >> 8);
  packet[6] = static_cast<unsigned char>(seq & 0xFFu);
  packet[7] = static_cast<unsigned char>(seq >> 8);
  std::memset(packet + 8, 0, 4);
}

EchoReply echoFields(const unsigned char* icmp) {
  return EchoReply{static_cast<USHORT>(icmp[4] | icmp[5] << 8),
                   static_cast<USHORT>(icmp[6] | icmp[7] << 8)};
}

}  // namespace

void buildEchoRequest(unsigned char* packet, USHORT id, USHORT seq) {
  fillEchoRequest(packet, kIcmpEchoRequest, id, seq);
  // The sum is taken while the checksum field is still zero, then stored into it.
  const USHORT checksum = inetChecksum(packet, kEchoRequestLength);
  std::memcpy(packet + 2, &checksum, sizeof checksum);
}

void buildEchoRequest6(unsigned char* packet, USHORT id, USHORT seq) {
  fillEchoRequest(packet, kIcmp6EchoRequest, id, seq);
}

std::optional<EchoReply> parseReply(const unsigned char* datagram, int length) {
  if (length < 1) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, so the datagram needs at least 28.
  const int headerLength = 4 * (datagram[0] & 0x0F);
  if (length < headerLength + 8) return std::nullopt;
  return parseEchoReply(datagram + headerLength, length - headerLength);
}

std::optional<EchoReply> parseEchoReply(const unsigned char* icmp, int length) {
  if (length < 8 || icmp[0] != kIcmpEchoReply) return std::nullopt;
  // A message with its checksum in place sums to zero. A damaged reply, or
  // one cut short by the receive buffer, cannot be trusted to be ours.
  if (inetChecksum(icmp, length) != 0) return std::nullopt;
  return echoFields(icmp);
}

std::optional<EchoReply> parseReply6(const unsigned char* icmp, int length) {
  if (length < 8 || icmp[0] != kIcmp6EchoReply) return std::nullopt;
  return echoFields(icmp);
}
