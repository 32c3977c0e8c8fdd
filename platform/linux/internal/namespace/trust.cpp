// Whether the namespace's files and what they hold can be trusted: every
// file belongs to the caller's effective user and no one else may touch it,
// and the registry's fields stay within the bounds the code relies on. A
// file that fails is refused, never used; nothing read from it can make the
// library abort.
#include <sys/stat.h>
#include <unistd.h>

#include "internal/namespace/registry.h"

namespace platform::ns {

namespace {

bool plausibleSegment(const EntryHeader& entry) {
  return entry.segmentBytes % kPage == 0 && entry.segmentOffset % kPage == 0 &&
         entry.segmentBytes <= kArenaBytes &&
         entry.segmentOffset <= kArenaBytes - entry.segmentBytes;
}

bool plausibleEntry(const EntryHeader& entry, std::uint32_t index) {
  if (entry.state == kFree) return true;  // nothing of a free entry is read
  if (entry.state > kDying || entry.kind < static_cast<std::uint32_t>(Kind::Event) ||
      entry.kind > static_cast<std::uint32_t>(Kind::Queue) || entry.shared > 1 ||
      entry.nameLength > kMaxNameLength || entry.generation == 0 ||
      entry.generation > kMaxGeneration || entry.extentBytes > kMaxExtentBytes ||
      !plausibleSegment(entry))
    return false;
  const std::uint32_t handle = entry.handle.load(std::memory_order_relaxed);
  return entry.state == kLive ? handle == makeHandle(index, entry.generation) : handle == 0;
}

bool plausibleArenaBase(std::uint64_t base) {
  if (base == 0) return true;
  for (unsigned i = 1; i <= kArenaCandidates; ++i) {
    if (base == kArenaTop - i * kArenaBytes) return true;
  }
  return false;
}

}  // namespace

APIRET trustFile(int fd, std::uint64_t bytes, bool exactSize) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return ERROR_ACCESS_DENIED;
  if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  return (exactSize ? size == bytes : size >= bytes) ? NO_ERROR : ERROR_INVALID_DATA;
}

bool plausible(const Registry& registry) {
  if (registry.magic != kMagic || registry.layout != kLayout ||
      registry.bytes != sizeof(Registry) || !plausibleArenaBase(registry.arenaBase))
    return false;
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    if (!plausibleEntry(registry.entries[i], i)) return false;
  }
  for (const Opener& opener : registry.openers) {
    if (opener.entry > kMaxEntries) return false;
  }
  return true;
}

bool segmentInArena(const EntryHeader& entry) {
  return entry.segmentBytes != 0 && plausibleSegment(entry);
}

APIRET trustObjects(const Registry& registry) {
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    const EntryHeader& entry = registry.entries[i];
    if (entry.state != kLive) continue;
    const struct {
      const char* what;
      std::uint64_t bytes;
    } objects[] = {{"mem", entry.segmentBytes}, {"ext", entry.extentBytes}};
    for (const auto& object : objects) {
      if (object.bytes == 0) continue;
      int fd = -1;
      const APIRET rc = openObject(object.what, i, entry.generation, false, object.bytes, &fd);
      if (rc == ERROR_FILE_NOT_FOUND) continue;  // gone already: nothing to trust
      if (rc != NO_ERROR) return rc;
      ::close(fd);
    }
  }
  return NO_ERROR;
}

}  // namespace platform::ns
