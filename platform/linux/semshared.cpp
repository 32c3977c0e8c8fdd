// Named and shared semaphores: not reachable until the namespace exists.
#include "semshared.h"

namespace platform::detail {

APIRET createShared(const SemOps&, PCSZ, const void*, HSEM*) { return ERROR_NOT_ENOUGH_MEMORY; }
APIRET openSharedByName(const SemOps&, PCSZ, HSEM*) { return ERROR_SEM_NOT_FOUND; }
APIRET openSharedByHandle(const SemOps&, HSEM) { return ERROR_INVALID_HANDLE; }
APIRET closeShared(const SemOps&, HSEM) { return ERROR_INVALID_HANDLE; }
SemRef findShared(HSEM, const SemKind*) { return ERROR_INVALID_HANDLE; }
Bell* sharedBell() noexcept { return nullptr; }

}  // namespace platform::detail
