// Attaching the process to its namespace: naming, creating or opening the
// registry, and a forked child's fresh start.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/namespace/registry.h"

namespace platform::ns {

namespace {

bool validNamespaceName(const char* name) {
  const std::size_t length = std::strlen(name);
  return length > 1 && length <= kNamespaceNameMax && name[0] == '/' &&
         std::strchr(name + 1, '/') == nullptr;
}

APIRET chooseNamespaceName() {
  const char* chosen = std::getenv("NLOS2_NAMESPACE");
  if (chosen != nullptr && chosen[0] != '\0') {
    std::snprintf(local.name, sizeof local.name, "%s%s", chosen[0] == '/' ? "" : "/", chosen);
  } else {
    std::snprintf(local.name, sizeof local.name, "/nlos2-%u", static_cast<unsigned>(getuid()));
  }
  return validNamespaceName(local.name) ? NO_ERROR : ERROR_INVALID_NAME;
}

// The file is zero-filled: an unheld lock, no entries, no openers.
void initRegistry(Registry& registry) {
  registry.bytes = sizeof(Registry);
  registry.layout = kLayout;
  registry.magic = kMagic;
}

// Builds a registry in an unnamed file and links it under the name only when
// complete: a registry that can be opened is always initialised, and of two
// processes racing to create it exactly one link wins.
int createRegistry() {
  const int fd = ::open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, sizeof(Registry)) != 0) {
    ::close(fd);
    return -1;
  }
  void* memory = mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const bool ok = memory != MAP_FAILED;
  if (ok) {
    initRegistry(*static_cast<Registry*>(memory));
    munmap(memory, sizeof(Registry));
  }
  char source[64];
  char target[kNamespaceNameMax + 16];
  std::snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
  std::snprintf(target, sizeof target, "/dev/shm%s", local.name);
  if (!ok || linkat(AT_FDCWD, source, AT_FDCWD, target, AT_SYMLINK_FOLLOW) != 0) {
    ::close(fd);
    return -1;  // EEXIST: another process won; the caller opens its registry
  }
  return fd;
}

// A forked child has no opens of its own: the parent's are not inherited.
void forgetOpensInChild() {
  for (LocalSlot& slot : local.slots) {
    slot.handle.store(0, std::memory_order_relaxed);
    slot.opens = 0;
    slot.extent = nullptr;
    slot.segmentBytes = 0;
  }
  refreshIdentity();
}

void lockForFork() { local.mutex.lock(); }
void unlockAfterFork() { local.mutex.unlock(); }
void restartAfterFork() {
  local.mutex.unlock();
  forgetOpensInChild();
}

// Registered during start-up, before any family registers its own handlers:
// prepare handlers run in reverse order, so ours takes the namespace's mutex
// after the families took theirs, the same order as their calls into here.
const bool forkHandlersInstalled =
    pthread_atfork(lockForFork, unlockAfterFork, restartAfterFork) == 0;

// The registry's file, opened without following a link: created when
// absent, else the one that is there, whoever made it (trust decides).
APIRET openRegistry(int* fd) {
  *fd = shm_open(local.name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (*fd < 0 && errno == ENOENT) *fd = createRegistry();
  if (*fd < 0) *fd = shm_open(local.name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (*fd >= 0) return NO_ERROR;
  return errno == EACCES || errno == ELOOP || errno == EPERM ? ERROR_ACCESS_DENIED
                                                             : ERROR_NOT_ENOUGH_MEMORY;
}

// Checks what the registry holds and cleans up after processes that ended:
// their opens are dropped, entries nobody holds any more are freed, objects
// no entry claims are removed. So a run of crashes leaves nothing behind
// once the next process attaches.
APIRET takeIn(Registry& registry) {
  if (registry.magic != kMagic || registry.layout != kLayout) return ERROR_INVALID_DATA;
  RegistryLock lock(registry);
  if (!plausible(registry)) return ERROR_INVALID_DATA;
  if (const APIRET rc = trustObjects(registry); rc != NO_ERROR) return rc;
  sweepAll(registry);
  removeOrphans(registry);
  return NO_ERROR;
}

}  // namespace

Local local;
std::atomic<PauseHook> createPauseHook{nullptr};

APIRET attachLocked() {
  if (local.registry.load(std::memory_order_acquire) != nullptr) return NO_ERROR;
  APIRET rc = chooseNamespaceName();
  if (rc != NO_ERROR) return rc;
  refreshIdentity();
  int fd = -1;
  rc = openRegistry(&fd);
  if (rc != NO_ERROR) return rc;
  rc = trustFile(fd, sizeof(Registry), true);
  void* memory = rc == NO_ERROR
                     ? mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  ::close(fd);
  if (rc != NO_ERROR) return rc;
  if (memory == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  rc = takeIn(*static_cast<Registry*>(memory));
  if (rc != NO_ERROR) {
    munmap(memory, sizeof(Registry));
    return rc;
  }
  local.registry.store(static_cast<Registry*>(memory), std::memory_order_release);
  return NO_ERROR;
}

Registry* attached(APIRET* rc) {
  Registry* registry = local.registry.load(std::memory_order_acquire);
  if (registry != nullptr) return registry;
  std::lock_guard guard(local.mutex);
  const APIRET attachRc = attachLocked();
  if (rc != nullptr) *rc = attachRc;
  return attachRc == NO_ERROR ? local.registry.load() : nullptr;
}

APIRET attach() noexcept {
  if (local.registry.load(std::memory_order_acquire) != nullptr) return NO_ERROR;
  std::lock_guard guard(local.mutex);
  return attachLocked();
}

void setCreatePauseHookForTest(PauseHook hook) noexcept { createPauseHook.store(hook); }

}  // namespace platform::ns
