// Memory objects: private anonymous mappings and named shared segments.
#include <strings.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "internal/namespace.h"
#include "platform/dosmemory.h"
#include "platform/faults.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr char kSharedPrefix[] = "\\SHAREMEM\\";
// Leaves out the terminating zero, giving 10 characters.
constexpr std::size_t kSharedPrefixLength = sizeof kSharedPrefix - 1;
constexpr ULONG kAllocFlags = fPERM | PAG_COMMIT | PAG_GUARD | OBJ_TILE | OBJ_ANY;
constexpr ULONG kSharedFlags = kAllocFlags | OBJ_GETTABLE | OBJ_GIVEABLE;

// Private objects of this process: start -> length, for DosFreeMem.
struct PrivateObjects {
  std::mutex mutex;
  std::map<std::uintptr_t, std::size_t> sizes;
};

// Built on the first call; the language makes that initialisation safe between threads.
PrivateObjects& privateObjects() {
  static PrivateObjects objects;
  return objects;
}

// Write access brings read access with it: PAG_WRITE alone gives PROT_READ | PROT_WRITE.
int protection(ULONG flags) {
  int prot = PROT_NONE;
  if ((flags & (PAG_READ | PAG_WRITE)) != 0) prot |= PROT_READ;
  if ((flags & PAG_WRITE) != 0) prot |= PROT_WRITE;
  if ((flags & PAG_EXECUTE) != 0) prot |= PROT_EXEC;
  return prot;
}

// The prefix matches in either case, and at least one character must follow it, so the bare prefix
// is refused. The name must not be null.
bool validSharedName(PCSZ name) {
  return strncasecmp(name, kSharedPrefix, kSharedPrefixLength) == 0 &&
         name[kSharedPrefixLength] != '\0';
}

APIRET injectedFault() {
  APIRET rc = NO_ERROR;
  return platform::takeFault(platform::FaultSite::MemoryAlloc, rc) ? rc : NO_ERROR;
}

}  // namespace

APIRET DosAllocMem(PVOID* ppb, ULONG cb, ULONG flags) {
  // Needs at least one permission bit and refuses flags outside the accepted set.
  if (ppb == nullptr || cb == 0 || (flags & fPERM) == 0 || (flags & ~kAllocFlags) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (const APIRET rc = injectedFault(); rc != NO_ERROR) return rc;
  // Rounds up to whole pages: 1 becomes 4096 and 4097 becomes 8192. cb is widened first so that,
  // where size_t is wider than ULONG, the addition cannot wrap.
  const std::size_t bytes = (static_cast<std::size_t>(cb) + kPage - 1) & ~(kPage - 1);
  void* memory =
      mmap(nullptr, bytes, protection(flags), MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  PrivateObjects& objects = privateObjects();
  std::lock_guard guard(objects.mutex);
  // Keeps the rounded length, which munmap needs later because the caller passes only the address.
  objects.sizes[reinterpret_cast<std::uintptr_t>(memory)] = bytes;
  *ppb = memory;
  return NO_ERROR;
}

APIRET DosFreeMem(PVOID pb) {
  if (pb == nullptr) return ERROR_INVALID_PARAMETER;
  {
    PrivateObjects& objects = privateObjects();
    std::lock_guard guard(objects.mutex);
    // Only the exact start of an object matches; any other address goes on to closeSegment.
    const auto found = objects.sizes.find(reinterpret_cast<std::uintptr_t>(pb));
    if (found != objects.sizes.end()) {
      // Unmapping and erasing share one hold of the mutex. Once unmapped, the address may be given
      // to another DosAllocMem, whose new entry must not be the one erased here.
      munmap(pb, found->second);
      objects.sizes.erase(found);
      return NO_ERROR;
    }
  }
  return platform::ns::closeSegment(pb);
}

APIRET DosAllocSharedMem(PVOID* ppb, PCSZ name, ULONG cb, ULONG flags) {
  if (ppb == nullptr || cb == 0 || (flags & fPERM) == 0 || (flags & ~kSharedFlags) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (name != nullptr && !validSharedName(name)) return ERROR_INVALID_NAME;
  // An unnamed object cannot be opened by name, so it must be gettable or giveable.
  if (name == nullptr && (flags & (OBJ_GETTABLE | OBJ_GIVEABLE)) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  // Comes after the argument checks, so bad arguments report their own error and do not reach the
  // fault site.
  if (const APIRET rc = injectedFault(); rc != NO_ERROR) return rc;
  return platform::ns::createSegment(name, cb, (flags & PAG_WRITE) != 0, ppb);
}

APIRET DosGetNamedSharedMem(PVOID* ppb, PCSZ name, ULONG flags) {
  // Only permission bits are accepted here; allocation flags such as PAG_COMMIT belong to the call
  // that creates the object.
  if (ppb == nullptr || name == nullptr || (flags & fPERM) == 0 || (flags & ~fPERM) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!validSharedName(name)) return ERROR_INVALID_NAME;
  return platform::ns::openSegment(name, (flags & PAG_WRITE) != 0, ppb);
}
