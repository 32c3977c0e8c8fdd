#include "pinger.h"

#include "echoloops.h"
#include "icmp.h"
#include "nlos2bas/exception.h"

namespace {

// Room for the longest IPv4 header, the ICMP header and some of its data.
constexpr LONG kReceiveBufferLength = 396;

}  // namespace

SendPing::SendPing(int icmpSock_, ULONG interval_, ULONG cycles_, FILE* logFile_,
                   HostDescList& hostList_)
    : NThreadBase(0),
      packetLen(kEchoRequestLength),
      interval(interval_),
      cycles(cycles_),
      icmpSock(icmpSock_),
      logFile(logFile_),
      hostList(hostList_) {
  packet = static_cast<unsigned char*>(alloc(static_cast<ULONG>(packetLen)));
  if (packet == nullptr) {
    throw SExInternal(kMonitorModule, "SendPing::SendPing(int,ULONG,ULONG,FILE*,HostDescList&)",
                      kSendPingBufferLine, nst::NO_BLOCK, 0, 0, 0, "malloc() - error");
  }
}

SendPing::~SendPing() {
  if (packet != nullptr) free(packet);
}

STATUS SendPing::quit() {
  running = 0;
  return 0;
}

ULONG SendPing::threadEntry() {
  EchoSweeper sweeper(icmpSock, Pacing{interval, cycles}, logFile, hostList, packet);
  sweeper.run(running);
  return 0;
}

RecvPing::RecvPing(int icmpSock_, ULONG cycles_, FILE* logFile_, HostDescList& hostList_)
    : NThreadBase(0),
      rcvBufLen(kReceiveBufferLength),
      cycles(cycles_),
      icmpSock(icmpSock_),
      logFile(logFile_),
      hostList(hostList_) {
  rcvBuf = static_cast<unsigned char*>(alloc(static_cast<ULONG>(rcvBufLen)));
  if (rcvBuf == nullptr) {
    throw SExInternal(kMonitorModule, "RecvPing::RecvPing(int,ULONG,FILE*,HostDescList&)",
                      kRecvPingBufferLine, nst::NO_BLOCK, 0, 0, 0, "malloc() - error");
  }
}

RecvPing::~RecvPing() {
  if (rcvBuf != nullptr) free(rcvBuf);
}

STATUS RecvPing::quit() {
  running = 0;
  if (os2::so_cancel(icmpSock) < 0) os2::psock_errno("so_cancel");
  return 0;
}

ULONG RecvPing::threadEntry() {
  ReplyReader reader(icmpSock, cycles, logFile, hostList, rcvBuf, rcvBufLen);
  reader.run(running);
  return 0;
}
