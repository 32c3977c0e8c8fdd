// The error stream written with write(2), below stdio's buffers.
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

bool writeToErrorStream(const char* text, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace platform
