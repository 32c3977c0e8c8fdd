// Feeds arbitrary datagrams to the reply parser, which must never read past
// them and must find an identifier only where a whole echo reply lies.
#include <cstdint>
#include <cstring>
#include <vector>

#include "icmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::vector<unsigned char> copy(data, data + size);
  const int length = static_cast<int>(size);
  const std::optional<USHORT> id = parseReply(copy.data(), length);
  if (!id) return 0;
  const int hl = 4 * (copy[0] & 0x0F);
  if (length < hl + 8 || copy[static_cast<std::size_t>(hl)] != 0) __builtin_trap();
  if (*id != (copy[static_cast<std::size_t>(hl) + 4] | copy[static_cast<std::size_t>(hl) + 5] << 8))
    __builtin_trap();
  return 0;
}
