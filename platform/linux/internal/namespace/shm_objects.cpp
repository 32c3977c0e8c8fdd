// The shared-memory objects of entries: segments and extents, named after
// the namespace so a whole namespace can be removed by prefix.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/namespace/registry.h"

namespace platform::ns {

namespace {

// Creates, opens and unlinks the shared-memory objects that hold segments and extents. A name
// carries the entry's index and generation, so an object left from the previous use of an index is
// not mistaken for the present one. Freeing an entry unlinks its objects by name; the orphan scan
// parses names back and removes those that no entry claims.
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

APIRET openObject(const char* what, std::uint32_t index, std::uint32_t generation, bool create,
                  std::uint64_t bytes, int* fd) {
  char name[kNamespaceNameMax + 48];
  objectName(name, sizeof name, what, index, generation);
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0);
  *fd = shm_open(name, flags, 0600);
  if (*fd < 0) {
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    // EEXIST comes from creating: O_EXCL refuses an object already there under this name rather
    // than reusing it.
    return errno == EACCES || errno == ELOOP || errno == EEXIST ? ERROR_ACCESS_DENIED
                                                                : ERROR_NOT_ENOUGH_MEMORY;
  }
  APIRET rc = NO_ERROR;
  if (create) {
    if (ftruncate(*fd, static_cast<off_t>(bytes)) != 0) rc = ERROR_NOT_ENOUGH_MEMORY;
  } else {
    rc = trustFile(*fd, bytes, false);
  }
  if (rc != NO_ERROR) {
    ::close(*fd);
    *fd = -1;
    // Unlinks just what this call created; an existing object that fails trustFile stays.
    if (create) shm_unlink(name);
  }
  return rc;
}

// Object names: "<namespace>.<what>.<index>.<generation>" (no leading '/').
void removeOrphans(const Registry& registry) {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  // Skips the leading '/', which directory entries lack.
  const char* prefix = local.name + 1;
  const std::size_t length = std::strlen(prefix);
  while (const dirent* file = readdir(dir)) {
    if (std::strncmp(file->d_name, prefix, length) != 0 || file->d_name[length] != '.') continue;
    char what[4] = {};
    unsigned index = 0;
    unsigned generation = 0;
    char end = 0;
    // Three conversions mean an exact fit: "ext.3.7" gives 3, while "ext.3.7x" also fills end,
    // gives 4 and is skipped.
    if (std::sscanf(file->d_name + length + 1, "%3[a-z].%u.%u%c", what, &index, &generation,
                    &end) != 3)
      continue;
    const bool mem = std::strcmp(what, "mem") == 0;
    if (!mem && std::strcmp(what, "ext") != 0) continue;
    if (index < kMaxEntries) {
      const EntryHeader& entry = registry.entries[index];
      const std::uint64_t bytes = mem ? entry.segmentBytes : entry.extentBytes;
      // An object ext.3.7 is kept only while entry 3 is in use at generation 7 with a nonzero
      // extentBytes.
      if (entry.state != kFree && entry.generation == generation && bytes != 0) continue;
    }
    unlinkat(dirfd(dir), file->d_name, 0);
  }
  closedir(dir);
}

}  // namespace platform::ns
