// The registry lock and the repair after a holder died.
#include "internal/namespace/registry.h"

namespace platform::ns {

// Makes the registry consistent after a holder died: half-made and
// half-freed entries are freed, stray opener records dropped, live entries
// without openers freed. Idempotent, so a death during repair is repaired too.
void repair(Registry& registry) {
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    const std::uint32_t state = registry.entries[i].state;
    if (state == kReserved || state == kDying) freeEntry(registry, i);
  }
  bool used[kMaxEntries] = {};
  for (Opener& opener : registry.openers) {
    if (opener.entry == 0) continue;
    const std::uint32_t index = opener.entry - 1;
    if (index >= kMaxEntries || registry.entries[index].state != kLive) {
      opener.entry = 0;
    } else {
      used[index] = true;
    }
  }
  for (std::uint32_t i = 0; i < kMaxEntries; ++i) {
    if (registry.entries[i].state == kLive && !used[i]) freeEntry(registry, i);
  }
}

RegistryLock::RegistryLock(Registry& registry) : registry_(registry) {
  if (detail::lockShared(registry_.lock)) repair(registry_);
}

RegistryLock::~RegistryLock() { detail::unlockShared(registry_.lock); }

}  // namespace platform::ns
