// The bodies of the two echo workers, apart from their threads so that a test
// can drive them on its own thread through the platform's worker seam.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "hostlist.h"
#include "hoststeps.h"
#include "icmp.h"
#include "platform/os2types.h"
#include "platform/rawsocket.h"
#include "platform/sockets.h"

// What both workers are given, built once by the monitor: the socket, the
// pacing, the log and the host table all belong to the monitor and outlive
// the workers.
struct WorkerConfig {
  int icmpSock;
  Pacing pacing;
  std::FILE* logFile;
  HostDescList& hostList;
  EventQueue* events = nullptr;  // the hook's queue; null without a hook
  // The ICMPv6 socket, -1 when there is none; then sends to IPv6 hosts fail
  // with icmp6Error, the reason it could not be had.
  int icmp6Sock = -1;
  LONG icmp6Error = 0;
  // ICMP datagram sockets in place of raw ones: the system sets every
  // request's identifier to the socket's own and delivers replies without
  // their IP header.
  bool datagramSockets = false;
};

// Sends one echo request to every host per sweep, sweeps `interval` seconds
// apart on the monotonic clock. Each sweep first ends every host's round,
// which judges it; with retries, hosts whose round is still unanswered get
// further requests at a short spacing within the interval.
class EchoSweeper {
 public:
  // packet: kEchoRequestLength bytes that the sweeper may use as it likes.
  // wake: an event semaphore whose post ends a rest at once (0: none).
  EchoSweeper(const WorkerConfig& config, unsigned char* packet, HEV wake = 0);

  // Sweeps until running is 0; the flag is read before each sweep and after
  // each rest. Whoever clears it posts wake, so that a rest ends at once.
  void run(const std::atomic<LONG>& running);

  // One request to every host of the table, in table order, each ending the
  // host's round before and beginning its next.
  void sweep();

  // One further request to every host whose round is still unanswered.
  void retry();

 private:
  void sendTo(HostDesc& host, bool firstOfRound);
  void sendInStep(HostStep& step, HostDesc& host, bool firstOfRound);
  // Rests until untilMs on the monotonic clock, less when running is cleared.
  void restUntil(std::uint64_t untilMs, const std::atomic<LONG>& running);

  WorkerConfig config_;
  unsigned char* packet_;
  HEV wake_;
};

// The time between the requests of a round that is not answered: 250 ms, or
// a quarter of the interval when that is shorter.
std::uint64_t retrySpacingMs(ULONG interval);

// Waits on the sockets without a time limit, reads each datagram and counts
// the echo replies for the hosts they belong to.
class ReplyReader {
 public:
  ReplyReader(const WorkerConfig& config, unsigned char* buffer, int bufferLength);
  // The slots point into the reader itself.
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Waits and reads until running is 0; cancelWait ends the wait.
  void run(const std::atomic<LONG>& running);

  // One wait and, from each socket that is ready, every datagram queued by then.
  void pass();

  // Ends the wait in progress on the socket, or the next one; callable from
  // any thread.
  void cancelWait();

  // The host a reply may count for: the one whose identifier it carries,
  // when it comes from the host's own address; null otherwise. With
  // datagram sockets every reply carries the socket's identifier, and the
  // host is the one with the reply's source address.
  HostDesc* hostFor(const EchoReply& reply, const os2::sockaddr_in& from) const;
  HostDesc* hostFor(const EchoReply& reply, const os2::sockaddr_in6& from) const;

 private:
  // Reads what is queued on the IPv4 socket; on the ICMPv6 socket.
  void drain();
  void drain6();
  // Handles the datagram of `length` bytes in the buffer; false after a
  // failed receive, which it names on the console.
  bool take(int length);
  // Counts the datagram for its host, when it is a reply from one;
  // receivedNs: when the system received it, on the monotonic clock (0:
  // unknown).
  void take(const unsigned char* datagram, int length, const os2::sockaddr_in& from,
            std::uint64_t receivedNs = 0);
  void take6(const unsigned char* icmp, int length, const os2::sockaddr_in6& from,
             std::uint64_t receivedNs = 0);
  void count(HostDesc& host, const EchoReply& reply, std::uint64_t receivedNs);

  // Datagrams read at once. A reply to one of our requests is its IPv4
  // header (60 bytes at most) and the 12 bytes of the request, which fit;
  // a longer datagram, no reply of ours, is cut and its checksum then fails.
  static constexpr std::size_t kBatchSlots = 16;
  static constexpr std::size_t kSlotBytes = 128;

  WorkerConfig config_;
  unsigned char* buffer_;
  int bufferLength_;
  os2::sockaddr_in fromAddr_{};
  os2::fd_set readSet_{};
  std::array<platform::Datagram, kBatchSlots> batch_{};
  std::array<std::array<unsigned char, kSlotBytes>, kBatchSlots> batchBytes_{};
};
