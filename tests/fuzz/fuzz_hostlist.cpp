// Feeds arbitrary bytes to the host list reader as karvo.ini. Names resolve
// only as dotted addresses, so no input reaches the network.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hostlist.h"

namespace {
Resolution dottedOnly(const char* hostText) {
  const ULONG address = os2::inet_addr(hostText);
  return address != os2::kInaddrNone ? Resolution{address}
                                     : Resolution{address, "not dotted", true};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  HostDescList list(kHostTableCapacity);
  const auto unresolved =
      readHostList(file, list, HostListReading{"fuzz.ini", 0xFF00, 20, dottedOnly, true});
  if (unresolved.size() > kHostTableCapacity) __builtin_trap();
  std::fclose(file);
  for (ULONG i = 0; i < list.count(); ++i) {
    const HostDesc* host = list.at(i);
    // A name is never empty, never longer than a piece, and never ends in a blank.
    const std::size_t length = strnlen(host->name, sizeof host->name);
    if (length == 0 || length >= sizeof host->name) __builtin_trap();
    const char last = host->name[length - 1];
    if (last == ' ' || last == '\t' || last == '\n' || last == '\r') __builtin_trap();
    if (host->icmpId != static_cast<USHORT>(0xFF00 + i + 1)) __builtin_trap();
  }
  if (list.count() > kHostTableCapacity) __builtin_trap();
  while (list.count() > 0) delete list.removeAt(0);
  return 0;
}
