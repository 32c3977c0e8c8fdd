/*
 * Prints to stderr why a file or the raw socket could not be opened; the file's reason comes from
 * the platform layer, the socket's advice depends on the error code alone.
 */
#include "openfailure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fileaccess.h"

void sayCannotOpen(const std::string& what, const std::string& path, bool guarded, int error) {
  const platform::OpenRefusal refusal = platform::explainOpenFailure(path, guarded, error);
  std::string tried = "karvo: tried " + path;
  // At most one reason is added, a symbolic link before the others; when none applies, the line
  // ends after the path.
  if (refusal.symbolicLink) {
    tried += ": a symbolic link, which karvo does not follow when run as root";
  } else if (refusal.fifoWithoutReader) {
    tried += ": a FIFO that no process reads";
  } else if (!refusal.owner.empty()) {
    tried += " with the rights of " + refusal.owner + ", the owner of its folder";
  }
  std::fprintf(stderr, "%s: %s\n%s\n", what.c_str(), std::strerror(error), tried.c_str());
}

void sayRawSocketRight(int socketError, const std::string& programPath) {
  constexpr int kSocketErrnoBase = 10000;
  // Socket errors arrive as errno plus the base: 10013 gives 13, EACCES. Other errors print
  // nothing.
  const int error = socketError - kSocketErrnoBase;
  if (error != EPERM && error != EACCES) return;
  std::fprintf(stderr,
               "karvo: needs CAP_NET_RAW: run as root, or: sudo setcap cap_net_raw+ep %s, or allow "
               "ICMP datagram sockets: sudo sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"\n",
               programPath.c_str());
}
