// A host table, a log and the simulated network and clock for driving the
// echo workers on the test's own thread, with the lines and replies the
// tests compare against.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "echoloops.h"
#include "gtest/gtest.h"
#include "icmp.h"
#include "worker_fakes.h"

namespace fakes {

inline constexpr ULONG kHostA = 0x0500007F;  // 127.0.0.5 in network order
inline constexpr ULONG kHostB = 0x0600007F;  // 127.0.0.6
inline constexpr ULONG kStranger = 0x0700007F;

inline const std::string kFirstSweepTime = "Tue Mar  4 09:00:00 2003";

// The log's time text `seconds` after the first sweep (under UtcZone).
inline std::string sweepTime(int seconds) {
  const std::time_t t = 1046768400 + seconds;
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
  return text;
}

inline std::string disappear(const std::string& name, const std::string& time,
                             const std::string& suffix = "") {
  char line[160];
  std::snprintf(line, sizeof line, "host %26.26s  DISappear on  %s%s\n", name.c_str(), time.c_str(),
                suffix.c_str());
  return line;
}

inline std::string appear(const std::string& name, const std::string& time) {
  char line[160];
  std::snprintf(line, sizeof line, "host %26.26s     appear on  %s\n", name.c_str(), time.c_str());
  return line;
}

// An IPv4 datagram from `from` holding an ICMP message of `type` with id and
// seq and its checksum right, as the raw socket delivers a reply.
inline Datagram echoReply(USHORT id, USHORT seq, ULONG from, BYTE type = kIcmpEchoReply) {
  std::vector<unsigned char> bytes(20 + kEchoRequestLength, 0);
  bytes[0] = 0x45;
  unsigned char* icmp = bytes.data() + 20;
  buildEchoRequest(icmp, id, seq);
  icmp[0] = type;
  icmp[2] = icmp[3] = 0;
  const USHORT sum = inetChecksum(icmp, kEchoRequestLength);
  std::memcpy(icmp + 2, &sum, sizeof sum);
  return {bytes, from};
}

// The reply a host gives to a request the sweeper sent it.
inline Datagram replyTo(const Datagram& request) {
  const auto& r = request.bytes;
  return echoReply(static_cast<USHORT>(r[4] | r[5] << 8), static_cast<USHORT>(r[6] | r[7] << 8),
                   request.from);
}

class Workers : public testing::Test {
 protected:
  HostDesc& addHost(const char* name, USHORT id, ULONG address, ULONG cycles) {
    hosts_.push_back(std::make_unique<HostDesc>(name, id, address, cycles));
    list_.append(hosts_.back().get());
    return *hosts_.back();
  }
  WorkerConfig config(ULONG interval, ULONG cycles, ULONG retries = 0) {
    return WorkerConfig{3, Pacing{interval, cycles, retries}, log_.get(), list_};
  }
  EchoSweeper sweeper(ULONG interval, ULONG cycles, ULONG retries = 0) {
    return EchoSweeper(config(interval, cycles, retries), packet_);
  }
  ReplyReader reader(ULONG cycles, ULONG interval = 1) {
    return ReplyReader(config(interval, cycles), buffer_, sizeof buffer_);
  }
  // Runs the sender for exactly `sweeps` sweeps (no retries).
  void runSweeps(EchoSweeper& s, int sweeps) {
    std::atomic<LONG> running{1};
    int slept = 0;
    io_.onSleep = [&] {
      if (++slept == sweeps) running = 0;
    };
    s.run(running);
    io_.onSleep = nullptr;
  }
  // Runs the sender until the clock reaches endMs at the end of a rest.
  void runUntil(EchoSweeper& s, std::uint64_t endMs) {
    std::atomic<LONG> running{1};
    io_.onSleep = [&] {
      if (io_.nowMs >= endMs) running = 0;
    };
    s.run(running);
    io_.onSleep = nullptr;
  }
  // Has r read whatever reaches the socket, as the receiver thread would.
  void receiveWith(ReplyReader& r) {
    io_.receive = [this, &r] {
      for (int i = 0; i < 1000 && !io_.inbound.empty(); ++i) r.pass();
    };
  }

  UtcZone zone_;
  FakeWorkerIo io_;
  LogFile log_;
  HostDescList list_{kHostTableCapacity};
  std::vector<std::unique_ptr<HostDesc>> hosts_;
  unsigned char packet_[kEchoRequestLength] = {};
  unsigned char buffer_[396] = {};
};

}  // namespace fakes
