// Which processes are alive: pid plus start time names a process for good.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/namespace/registry.h"

namespace platform::ns {

// Start time of a process, or 0 when it is gone or a zombie (its mappings
// and locks are released by then, so it counts as dead).
std::uint64_t processStartTime(std::uint32_t pid) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] == '\0' || p[2] == 'Z' || p[2] == 'X') return 0;
  p += 2;
  for (int field = 3; field < 22 && p != nullptr; ++field) {
    p = std::strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  return p == nullptr ? 0 : std::strtoull(p, nullptr, 10);
}

void refreshIdentity() {
  local.pid = static_cast<std::uint32_t>(getpid());
  local.start = processStartTime(local.pid);
}

bool alive(const Opener& opener) {
  if (opener.pid == local.pid) return opener.start == local.start;
  return processStartTime(opener.pid) == opener.start;
}

}  // namespace platform::ns
