// Test seam for the socket calls the monitor's workers make.
//
// By default every call goes to the system. A test binary may install a
// backend (a simulated network that answers, drops, delays or sends foreign
// datagrams); from then on socket, soclose, sendto, recvfrom, select and
// so_cancel go to it until it is removed. The product never installs one.
#pragma once

#include "platform/sockets.h"

namespace os2 {

class SocketBackend {
 public:
  virtual ~SocketBackend() = default;
  virtual int socket(int domain, int type, int protocol) = 0;
  virtual int soclose(int s) = 0;
  virtual int sendto(int s, const void* buffer, int length, int flags, const sockaddr_in* to,
                     int toLength) = 0;
  virtual int recvfrom(int s, void* buffer, int length, int flags, sockaddr_in* from,
                       int* fromLength) = 0;
  virtual int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                     timeval* timeout) = 0;
  virtual int so_cancel(int s) = 0;
};

// Installs a backend (null: the system again). Install it before the threads
// that make socket calls start and remove it after they end.
void setSocketBackend(SocketBackend* backend) noexcept;

// For a backend: records the calling thread's socket error (10000 + errno)
// before it returns -1, as the real calls do.
void setSockErrno(int error) noexcept;

}  // namespace os2
