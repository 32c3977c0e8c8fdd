// Receive-queue sizing, the echo-reply filter and the privilege drop after
// the raw socket is open.
#include <linux/capability.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/rawsocket.h"

namespace platform {

int sizeReceiveBuffer(int s, int bytes) noexcept {
  // The kernel doubles what it is given for its own bookkeeping; ask for
  // half, so the queue holds `bytes` of datagrams.
  const int asked = bytes / 2;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0 &&
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) != 0) {
    return -1;
  }
  int got = 0;
  socklen_t length = sizeof got;
  if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &length) != 0) return -1;
  return got;
}

int acceptOnlyEchoReplies(int s) noexcept {
  // The filter's set bits are the ICMP types dropped.
  icmp_filter filter{};
  filter.data = ~(1u << ICMP_ECHOREPLY);
  return setsockopt(s, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
}

int stampReceiveTimes(int s) noexcept {
  const int on = 1;
  return setsockopt(s, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

int acceptOnlyEchoReplies6(int s) noexcept {
  icmp6_filter filter{};
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  return setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
}

namespace {

int returnToRealUser() noexcept {
  const gid_t realGid = getgid();
  if (getegid() != realGid && setresgid(realGid, realGid, realGid) != 0) return -1;
  const uid_t realUid = getuid();
  if (geteuid() != realUid && setresuid(realUid, realUid, realUid) != 0) return -1;
  return 0;
}

// Keeps, of the permitted capabilities, those in `kept`, effective and
// permitted; everything else goes. Empty sets also clear the ambient set.
// glibc has no wrapper for capget and capset.
int keepCapabilities(const __u32 (&kept)[_LINUX_CAPABILITY_U32S_3]) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return -1;
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) {
    data[i].permitted &= kept[i];
    data[i].effective = data[i].permitted;
    data[i].inheritable = 0;
  }
  return static_cast<int>(syscall(SYS_capset, &header, data));
}

constexpr __u32 capabilityBit(int capability) { return 1u << (capability % 32); }

}  // namespace

int keepFileAccessOnly() noexcept {
  if (returnToRealUser() != 0) return -1;
  // The set-id capabilities let a thread take on a folder owner's
  // file-system identity for a guarded open (platform/fileaccess.h).
  static_assert(CAP_DAC_OVERRIDE < 32 && CAP_DAC_READ_SEARCH < 32 && CAP_SETUID < 32 &&
                CAP_SETGID < 32);
  const __u32 fileAccess[_LINUX_CAPABILITY_U32S_3] = {
      capabilityBit(CAP_DAC_OVERRIDE) | capabilityBit(CAP_DAC_READ_SEARCH) |
          capabilityBit(CAP_SETUID) | capabilityBit(CAP_SETGID),
      0};
  return keepCapabilities(fileAccess);
}

int dropPrivileges() noexcept {
  if (returnToRealUser() != 0) return -1;
  const __u32 none[_LINUX_CAPABILITY_U32S_3] = {};
  return keepCapabilities(none);
}

}  // namespace platform
