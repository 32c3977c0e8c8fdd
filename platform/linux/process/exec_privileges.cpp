// What a root process does before it starts other programs, so that they
// run with no capability: the secure bits, or else no_new_privs.
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/programs.h"

namespace platform {

namespace {

bool rootByAnyId() {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  if (getresuid(&real, &effective, &saved) != 0) return true;
  return real == 0 || effective == 0 || saved == 0;
}

}  // namespace

int forbidCapabilityRegain() noexcept {
  if (!rootByAnyId()) return 0;
  // Locked, so that nothing we run may clear them again. The ambient set
  // is locked empty as well: a capability there would survive every exec.
  const int current = prctl(PR_GET_SECUREBITS);
  if (current < 0) return -1;
  const unsigned long wanted = static_cast<unsigned long>(current) | SECBIT_NOROOT |
                               SECBIT_NOROOT_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                               SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
  if (prctl(PR_SET_SECUREBITS, wanted) == 0) return 0;
  if (errno != EPERM) return -1;
  // No CAP_SETPCAP (a service whose bounding set leaves it out): an exec
  // may then gain nothing at all, set-uid and set-gid files included.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

}  // namespace platform
