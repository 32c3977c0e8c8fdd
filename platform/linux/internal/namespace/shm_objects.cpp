// The shared-memory objects of entries: segments and extents, named after
// the namespace so a whole namespace can be removed by prefix.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "internal/namespace/registry.h"

namespace platform::ns {

namespace {

void objectName(char* out, std::size_t size, const char* what, std::uint32_t index,
                std::uint32_t generation) {
  std::snprintf(out, size, "%s.%s.%u.%u", local.name, what, index, generation);
}

}  // namespace

void unlinkObject(const char* what, std::uint32_t index, std::uint32_t generation) {
  char name[kNamespaceNameMax + 48];
  objectName(name, sizeof name, what, index, generation);
  shm_unlink(name);
}

int openObject(const char* what, std::uint32_t index, std::uint32_t generation, bool create,
               std::size_t bytes) {
  char name[kNamespaceNameMax + 48];
  objectName(name, sizeof name, what, index, generation);
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  const int fd = shm_open(name, flags, 0600);
  if (fd >= 0 && create && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    shm_unlink(name);
    return -1;
  }
  return fd;
}

}  // namespace platform::ns
