// Named and shared semaphores in the system namespace (internal to platform/).
#pragma once

#include "semaphores/sem_objects.h"

namespace platform::detail {

// name null: an unnamed shared semaphore. The state is built by ops.init in
// the entry's payload.
APIRET createShared(const SemOps& ops, PCSZ name, const void* arg, HSEM* handle);
APIRET openSharedByName(const SemOps& ops, PCSZ name, HSEM* handle);
APIRET openSharedByHandle(const SemOps& ops, HSEM handle);
APIRET closeShared(const SemOps& ops, HSEM handle);
SemRef findShared(HSEM handle, const SemKind* kind);

}  // namespace platform::detail
