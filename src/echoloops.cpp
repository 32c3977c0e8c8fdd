#include "echoloops.h"

#include "icmp.h"
#include "platform/workerio.h"

namespace {

// Waits take 32-bit milliseconds; longer rests are slept in pieces.
constexpr std::uint64_t kLongestSleepMs = 0xFFFFFFFEu;

std::uint64_t nowMs(platform::WorkerIo& io) { return io.monotonicNs() / 1000000u; }

// Datagrams read after one wait at most: a reply and a stray for every host
// of a full table.
constexpr int kMostReadsPerWait = 2 * static_cast<int>(kHostTableCapacity);

}  // namespace

std::uint64_t retrySpacingMs(ULONG interval) {
  constexpr std::uint64_t kRetrySpacingMs = 250;
  const std::uint64_t quarter = static_cast<std::uint64_t>(interval) * 1000u / 4u;
  return quarter < kRetrySpacingMs ? quarter : kRetrySpacingMs;
}

EchoSweeper::EchoSweeper(const WorkerConfig& config, unsigned char* packet, HEV wake)
    : config_(config), packet_(packet), wake_(wake) {}

void EchoSweeper::run(const std::atomic<LONG>& running) {
  platform::WorkerIo& io = platform::workerIo();
  const std::uint64_t period = static_cast<std::uint64_t>(config_.pacing.interval) * 1000u;
  const std::uint64_t spacing = retrySpacingMs(config_.pacing.interval);
  // Sweeps are due at origin + k x interval on the monotonic clock, which the
  // wall clock's steps do not move. Sleeping to the first such time after
  // the start of the sweep just made, rather than for the rest of one
  // interval, keeps late wake-ups from adding up; a sweep that ran late or
  // long does not move the times of those after it, nor is it made up for.
  const std::uint64_t origin = nowMs(io);
  while (running.load() != 0) {
    const std::uint64_t start = nowMs(io);
    sweep();
    if (period == 0) continue;
    const std::uint64_t due = start + period - (start - origin) % period;
    // Retries go out at the spacing after the sweep, all within its interval.
    for (std::uint64_t k = 1; k <= config_.pacing.retries && spacing > 0; ++k) {
      const std::uint64_t at = start + k * spacing;
      if (at >= due) break;
      restUntil(at, running);
      if (running.load() == 0) return;
      retry();
    }
    restUntil(due, running);  // a sweep that ends late begins the next at once
  }
}

void EchoSweeper::sweep() {
  HostDescList& hosts = config_.hostList;
  for (ULONG i = 0; i < hosts.count(); ++i) sendTo(*hosts.at(i), true);
}

void EchoSweeper::retry() {
  HostDescList& hosts = config_.hostList;
  for (ULONG i = 0; i < hosts.count(); ++i) sendTo(*hosts.at(i), false);
}

void EchoSweeper::sendTo(HostDesc& host, bool firstOfRound) {
  // The send belongs to the step: the reply, which can be read before
  // sendto returns, must not be counted before its own request. The round
  // ends in the same step, so a reply read meanwhile answers the new one.
  HostStep step(host);
  if (firstOfRound) {
    step.endRound(config_.pacing.cycles, config_.logFile, config_.events);
  } else if (!step.awaitsAnswer()) {
    return;
  }
  sendInStep(step, host, firstOfRound);
}

void EchoSweeper::sendInStep(HostStep& step, HostDesc& host, bool firstOfRound) {
  platform::WorkerIo& io = platform::workerIo();
  const USHORT seq = step.takeSequence();
  const bool ipv6 = host.ipv6();
  if (ipv6) {
    buildEchoRequest6(packet_, host.icmpId, seq);
  } else {
    buildEchoRequest(packet_, host.icmpId, seq);
  }
  const std::uint64_t sendNs = io.monotonicNs();
  const std::time_t sendTime = io.calendarTime();
  const bool socketMissing = ipv6 && config_.icmp6Sock < 0;
  int sent = -1;
  if (!ipv6) {
    sent = io.sendto(config_.icmpSock, packet_, kEchoRequestLength, &host.addr);
  } else if (!socketMissing) {
    sent = io.sendto6(config_.icmp6Sock, packet_, kEchoRequestLength, &host.addr6);
  }
  LONG sendErrno = 0;
  if (socketMissing) {
    // Why there is no socket is why the request did not go out.
    sendErrno = config_.icmp6Error;
  } else if (sent < 0) {
    sendErrno = io.sockErrno();
  } else if (sent != kEchoRequestLength) {
    std::fprintf(stderr, "Error: try send %d, but sent only %d\n", kEchoRequestLength, sent);
  }
  step.countRequest(seq, sendNs, sendTime, sendErrno, firstOfRound);
}

void EchoSweeper::restUntil(std::uint64_t untilMs, const std::atomic<LONG>& running) {
  platform::WorkerIo& io = platform::workerIo();
  // The clock is read again after each wait: a wait that a post or a signal
  // ends early, or a rest longer than one wait takes, goes on from there.
  for (std::uint64_t now = nowMs(io); now < untilMs && running.load() != 0; now = nowMs(io)) {
    const std::uint64_t rest = untilMs - now;
    io.sleep(static_cast<ULONG>(rest < kLongestSleepMs ? rest : kLongestSleepMs), wake_);
  }
}

ReplyReader::ReplyReader(const WorkerConfig& config, unsigned char* buffer, int bufferLength)
    : config_(config), buffer_(buffer), bufferLength_(bufferLength) {
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    batch_[i].buffer = batchBytes_[i].data();
    batch_[i].capacity = static_cast<int>(batchBytes_[i].size());
  }
}

void ReplyReader::run(const std::atomic<LONG>& running) {
  while (running.load() != 0) pass();
}

void ReplyReader::pass() {
  platform::WorkerIo& io = platform::workerIo();
  const int sock = config_.icmpSock;
  const int sock6 = config_.icmp6Sock;
  os2::fdSet(sock, &readSet_);
  if (sock6 >= 0) os2::fdSet(sock6, &readSet_);
  const int ready = io.select((sock6 > sock ? sock6 : sock) + 1, &readSet_);
  if (ready > 0) {
    // Each ready socket leaves its bit set; a bit left from this wait must
    // not stand for the next.
    const bool ready4 = os2::fdIsSet(sock, &readSet_);
    const bool ready6 = sock6 >= 0 && os2::fdIsSet(sock6, &readSet_);
    os2::fdClr(sock, &readSet_);
    if (sock6 >= 0) os2::fdClr(sock6, &readSet_);
    if (ready4) drain();
    if (ready6) drain6();
  } else if (ready < 0 && io.sockErrno() != os2::SOCEINTR) {
    io.psockErrno("select");
  }
}

void ReplyReader::drain() {
  platform::WorkerIo& io = platform::workerIo();
  const int sock = config_.icmpSock;
  // The replies of a sweep come in bursts: whatever is queued is read in
  // one call, which saves a wait and a read per datagram. The bound keeps
  // a cancel from waiting behind an endless stream.
  for (int read = 0; read < kMostReadsPerWait;) {
    const int got = io.receiveQueued(sock, batch_.data(), static_cast<int>(batch_.size()));
    if (got < 0) {
      io.psockErrno("recvfrom");
      return;
    }
    if (got == 0 && read == 0) {
      // Nothing queued after all (or a seam that reads one at a time).
      fromAddr_ = {};
      if (!take(io.recvfrom(sock, buffer_, bufferLength_, &fromAddr_))) return;
      read = 1;
      continue;
    }
    // Both clocks once per batch: the system stamps receive times on the
    // calendar clock, the requests' send times are on the monotonic one.
    const std::uint64_t nowNs = io.monotonicNs();
    const std::uint64_t nowCalendarNs = io.calendarNs();
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const platform::Datagram& datagram = batch_[i];
      take(static_cast<const unsigned char*>(datagram.buffer), datagram.length, datagram.from,
           monotonicReceiveNs(datagram.receivedNs, nowNs, nowCalendarNs));
    }
    read += got;
    if (got < static_cast<int>(batch_.size())) return;
  }
}

void ReplyReader::drain6() {
  platform::WorkerIo& io = platform::workerIo();
  for (int read = 0; read < kMostReadsPerWait;) {
    const int got =
        io.receiveQueued(config_.icmp6Sock, batch_.data(), static_cast<int>(batch_.size()));
    if (got < 0) {
      io.psockErrno("recvfrom");
      return;
    }
    const std::uint64_t nowNs = io.monotonicNs();
    const std::uint64_t nowCalendarNs = io.calendarNs();
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const platform::Datagram& datagram = batch_[i];
      take6(static_cast<const unsigned char*>(datagram.buffer), datagram.length, datagram.from6,
            monotonicReceiveNs(datagram.receivedNs, nowNs, nowCalendarNs));
    }
    read += got;
    if (got < static_cast<int>(batch_.size())) return;
  }
}

void ReplyReader::cancelWait() {
  if (os2::so_cancel(config_.icmpSock) < 0) platform::workerIo().psockErrno("so_cancel");
}

bool ReplyReader::take(int length) {
  if (length < 0) {
    platform::workerIo().psockErrno("recvfrom");
    return false;
  }
  take(buffer_, length, fromAddr_);
  return true;
}

void ReplyReader::take(const unsigned char* datagram, int length, const os2::sockaddr_in& from,
                       std::uint64_t receivedNs) {
  // A datagram socket hands over the ICMP message alone.
  const std::optional<EchoReply> reply =
      config_.datagramSockets ? parseEchoReply(datagram, length) : parseReply(datagram, length);
  if (!reply) return;
  if (HostDesc* host = hostFor(*reply, from)) count(*host, *reply, receivedNs);
}

void ReplyReader::take6(const unsigned char* icmp, int length, const os2::sockaddr_in6& from,
                        std::uint64_t receivedNs) {
  const std::optional<EchoReply> reply = parseReply6(icmp, length);
  if (!reply) return;
  if (HostDesc* host = hostFor(*reply, from)) count(*host, *reply, receivedNs);
}

void ReplyReader::count(HostDesc& host, const EchoReply& reply, std::uint64_t receivedNs) {
  platform::WorkerIo& io = platform::workerIo();
  HostStep(host).countReply(reply.seq, io.monotonicNs(), io.calendarTime(), config_.pacing,
                            config_.logFile, config_.events, receivedNs);
}

// A reply counts only from the address it was asked of: a forged or stray
// reply carrying a host's identifier must not make it look up. A datagram
// socket's replies all carry its own identifier; the system delivers it
// only those, so the source tells the host.
HostDesc* ReplyReader::hostFor(const EchoReply& reply, const os2::sockaddr_in& from) const {
  if (config_.datagramSockets) return config_.hostList.findByAddr(from.sin_addr);
  HostDesc* host = config_.hostList.findById(reply.id);
  if (host == nullptr || host->ipv6() || host->addr.sin_addr != from.sin_addr) return nullptr;
  return host;
}

HostDesc* ReplyReader::hostFor(const EchoReply& reply, const os2::sockaddr_in6& from) const {
  if (config_.datagramSockets) return config_.hostList.findByAddr(from);
  HostDesc* host = config_.hostList.findById(reply.id);
  if (host == nullptr || !host->ipv6() || !sameAddress(host->addr6, from)) return nullptr;
  return host;
}
