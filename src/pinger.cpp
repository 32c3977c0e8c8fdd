#include "pinger.h"

#include "icmp.h"
#include "nlos2bas/exception.h"
#include "reportsites.h"

namespace {

// Room for the longest IPv4 header, the ICMP header and some of its data.
constexpr int kReceiveBufferLength = 396;

unsigned char* bufferOrThrow(void* block, const char* function, ULONG line) {
  if (block == nullptr) {
    throw SExInternal(kMonitorModule, function, line, nst::NO_BLOCK, 0, 0, 0, "malloc() - error");
  }
  return static_cast<unsigned char*>(block);
}

// A private event semaphore, not posted; 0 when none can be had.
HEV createdEvent(NEventSem& event) {
  return event.create(FALSE32, FALSE32) == 0 ? static_cast<HEV>(event.handle()) : 0;
}

}  // namespace

// The function texts in these reports are fixed identifiers, like the
// numbers in reportsites.h, so they keep the argument lists operators know.
SendPing::SendPing(const WorkerConfig& config)
    : NThreadBase(0),
      packet_(bufferOrThrow(alloc(kEchoRequestLength),
                            "SendPing::SendPing(int,ULONG,ULONG,FILE*,HostDescList&)",
                            site::kLineSenderBuffer)),
      sweeper_(config, packet_, createdEvent(wake_)) {}

SendPing::~SendPing() { free(packet_); }

STATUS SendPing::quit() {
  running_ = 0;
  if (wake_.isOpen()) wake_.post();
  return 0;
}

ULONG SendPing::threadEntry() {
  sweeper_.run(running_);
  return 0;
}

RecvPing::RecvPing(const WorkerConfig& config)
    : NThreadBase(0),
      buffer_(bufferOrThrow(alloc(kReceiveBufferLength),
                            "RecvPing::RecvPing(int,ULONG,FILE*,HostDescList&)",
                            site::kLineReceiverBuffer)),
      reader_(config, buffer_, kReceiveBufferLength) {}

RecvPing::~RecvPing() { free(buffer_); }

STATUS RecvPing::quit() {
  running_ = 0;
  reader_.cancelWait();
  return 0;
}

ULONG RecvPing::threadEntry() {
  reader_.run(running_);
  return 0;
}
