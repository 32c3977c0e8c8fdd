// Feeds arbitrary datagrams to the reply parsers, each of which must never
// read past them: the IPv4 one (header first) and the message-only one must
// find a reply only where a whole echo reply with its checksum right lies,
// the ICMPv6 one only where an echo reply of 8 bytes or more lies.
#include <cstdint>
#include <cstring>
#include <vector>

#include "icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::vector<unsigned char> copy(data, data + size);
  const int length = static_cast<int>(size);
  if (const std::optional<EchoReply> alone = parseEchoReply(copy.data(), length)) {
    if (length < 8 || copy[0] != kIcmpEchoReply || inetChecksum(copy.data(), length) != 0 ||
        alone->id != (copy[4] | copy[5] << 8) || alone->seq != (copy[6] | copy[7] << 8))
      __builtin_trap();
  }
  if (const std::optional<EchoReply> reply6 = parseReply6(copy.data(), length)) {
    if (length < 8 || copy[0] != kIcmp6EchoReply || reply6->id != (copy[4] | copy[5] << 8) ||
        reply6->seq != (copy[6] | copy[7] << 8))
      __builtin_trap();
  }
  const std::optional<EchoReply> reply = parseReply(copy.data(), length);
  if (!reply) return 0;
  const int hl = 4 * (copy[0] & 0x0F);
  if (length < hl + 8 || copy[static_cast<std::size_t>(hl)] != 0) __builtin_trap();
  const unsigned char* icmp = copy.data() + hl;
  if (inetChecksum(icmp, length - hl) != 0) __builtin_trap();
  if (reply->id != (icmp[4] | icmp[5] << 8) || reply->seq != (icmp[6] | icmp[7] << 8))
    __builtin_trap();
  return 0;
}
