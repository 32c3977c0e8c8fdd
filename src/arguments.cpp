#include "arguments.h"

#include <cstdlib>

namespace {

// atoi without its undefined overflow: what glibc's atoi gives, as unsigned.
ULONG toUnsigned(const char* text) { return static_cast<ULONG>(std::strtol(text, nullptr, 10)); }

}  // namespace

Timing readArguments(int argc, char** argv) {
  Timing timing;
  if (argc > 1 && argv[1] != nullptr) {
    if (const ULONG value = toUnsigned(argv[1]); value != 0) timing.interval = value;
  }
  if (argc > 2 && argv[2] != nullptr) {
    if (const ULONG value = toUnsigned(argv[2]); value != 0) timing.timeout = value;
  }
  if (timing.interval > timing.timeout) timing.interval = timing.timeout;
  return timing;
}

ULONG cyclesFor(ULONG interval, ULONG timeout) {
  return timeout / interval + (timeout % interval != 0 ? 1 : 0);
}

int exitCodeFor(STATUS status) {
  const int lowByte = static_cast<int>(status & 0xFFu);
  return status != 0 && lowByte == 0 ? 1 : lowByte;
}
