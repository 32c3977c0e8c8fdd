// Placeholder until threads can be killed: no kill is ever pending.
#include "killable.h"

namespace platform::detail {
KillableWait::KillableWait() noexcept = default;
KillableWait::~KillableWait() = default;
void killPoint() {}
}  // namespace platform::detail
