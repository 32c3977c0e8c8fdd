// The two worker threads of the monitor: SendPing sends the echo requests,
// RecvPing reads the replies. Each is an NThreadBase whose one buffer comes
// from its own heap; the socket, the log and the host table belong to the
// monitor and outlive both.
#pragma once

#include <atomic>
#include <cstdio>

#include "hostlist.h"
#include "nlos2bas/status.h"
#include "nlos2bas/thread.h"
#include "platform/os2types.h"
#include "platform/sockets.h"

// The module name the monitor's reports carry.
inline constexpr const char* kMonitorModule = "karvo.cpp";

// Report lines of the workers' constructors.
inline constexpr ULONG kSendPingBufferLine = 288;
inline constexpr ULONG kRecvPingBufferLine = 395;

class SendPing : public NThreadBase {
 public:
  // The thread exists, suspended, once this returns. Throws SExInternal
  // ("malloc() - error", code 66) when the request buffer cannot be had.
  SendPing(int icmpSock, ULONG interval, ULONG cycles, FILE* logFile, HostDescList& hostList);
  ~SendPing() override;
  SendPing(const SendPing&) = delete;
  SendPing& operator=(const SendPing&) = delete;

  // Asks the sweeps to end; the thread sees it when its sleep ends. Always 0.
  STATUS quit();

 protected:
  ULONG threadEntry() override;

 private:
  unsigned char* packet = nullptr;
  LONG packetLen;
  ULONG interval;
  ULONG cycles;
  int icmpSock;
  std::atomic<LONG> running{1};
  FILE* logFile;
  HostDescList& hostList;
};

class RecvPing : public NThreadBase {
 public:
  // The thread exists, suspended, once this returns. Throws SExInternal
  // ("malloc() - error", code 66) when the receive buffer cannot be had.
  RecvPing(int icmpSock, ULONG cycles, FILE* logFile, HostDescList& hostList);
  ~RecvPing() override;
  RecvPing(const RecvPing&) = delete;
  RecvPing& operator=(const RecvPing&) = delete;

  // Asks the loop to end and cancels the wait on the socket. Always 0.
  STATUS quit();

 protected:
  ULONG threadEntry() override;

 private:
  unsigned char* rcvBuf = nullptr;
  LONG rcvBufLen;
  ULONG cycles;
  int icmpSock;
  std::atomic<LONG> running{1};
  FILE* logFile;
  HostDescList& hostList;
};
