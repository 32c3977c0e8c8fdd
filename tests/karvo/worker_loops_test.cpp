// The sender's sweeps and the receiver's passes on a simulated network and
// clock: pacing and the requests on the wire, failed sends and reads, which
// datagrams count for a host, and the lock between the two workers.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "echoloops.h"
#include "eventlog.h"
#include "gtest/gtest.h"
#include "icmp.h"
#include "named_rows.h"
#include "platform/rawsocket.h"
#include "worker_fixture.h"

namespace {

using namespace fakes;           // NOLINT(google-build-using-namespace): the fixture's own words
using testing_support::PrintTo;  // rows print as their names

// True while thread tid sleeps in a futex wait, as a thread does that waits
// for a mutex semaphore.
bool sleepsInFutexWait(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
  return number == SYS_futex;
}

TEST_F(Workers, ReplyReadBeforeSendtoReturnsIsCountedAfterItsOwnRequest) {
  HostDesc& host = addHost("near", 0x3401, kHostA, 1);
  EchoSweeper s = sweeper(1, 1);
  ReplyReader r = reader(1);
  std::atomic<bool> replyRead{false};
  std::atomic<bool> passDone{false};
  std::atomic<pid_t> receiverTid{0};
  std::thread receiver;
  io_.onReceive = [&] { replyRead = true; };
  // The first request is answered so fast that the receiver reads the reply
  // while sendto still runs; sendto returns only once the receiver has
  // counted it or waits for the host.
  io_.onSend = [&] {
    io_.inbound.push_back(echoReply(0x3401, 0, kHostA));
    receiver = std::thread([&] {
      receiverTid = static_cast<pid_t>(syscall(SYS_gettid));
      r.pass();
      passDone = true;
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!passDone && !(replyRead && receiverTid != 0 && sleepsInFutexWait(receiverTid)) &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(passDone || replyRead) << "the receiver never read the reply";
  };
  s.sweep();
  receiver.join();
  io_.onSend = nullptr;
  EXPECT_EQ(host.state, HostDesc::kUp) << "the reply was counted before its own request went out";
  // The next sweep judges the round the reply answered; its own request is
  // answered after sendto returned, as usual.
  s.sweep();
  io_.inbound.push_back(echoReply(0x3401, 1, kHostA));
  r.pass();
  s.sweep();
  EXPECT_EQ(log_.lines(), std::vector<std::string>{appear("near", kFirstSweepTime)})
      << "a host that answered every request was logged gone";
}

TEST_F(Workers, SweepsStartIntervalApartOnTheMonotonicClock) {
  addHost("a", 1, kHostA, 20);
  addHost("b", 2, kHostB, 20);
  io_.msPerSend = 400;
  EchoSweeper s = sweeper(3, 20);
  // The wall clock jumping back an hour changes nothing in the pacing.
  io_.wallBase += 3600;
  runSweeps(s, 3);
  EXPECT_EQ(io_.sleeps, (std::vector<ULONG>{2200, 2200, 2200}));
}

TEST_F(Workers, LateWakeUpsDoNotAddUpAcrossSweeps) {
  addHost("a", 1, kHostA, 20);
  io_.msPerSend = 400;
  EchoSweeper s = sweeper(1, 20);
  std::vector<std::uint64_t> starts;
  io_.onSend = [&] { starts.push_back(io_.nowMs - io_.msPerSend); };
  std::atomic<LONG> running{1};
  io_.onSleep = [&] {
    io_.nowMs += 30;  // every sleep ends 30 ms late
    if (io_.sleeps.size() == 4) running = 0;
  };
  s.run(running);
  EXPECT_EQ(io_.sleeps, (std::vector<ULONG>{600, 570, 570, 570}));
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 1030, 2030, 3030}));
}

TEST_F(Workers, AWakeUpMoreThanAnIntervalLateKeepsTheScheduleOfTheSweepsAfter) {
  addHost("a", 1, kHostA, 20);
  EchoSweeper s = sweeper(1, 20);
  std::vector<std::uint64_t> starts;
  io_.onSend = [&] { starts.push_back(io_.nowMs); };
  std::atomic<LONG> running{1};
  io_.onSleep = [&] {
    if (io_.sleeps.size() == 1) io_.nowMs += 2500;  // the first sleep ends 2.5 s late
    if (io_.sleeps.size() == 3) running = 0;
  };
  s.run(running);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 3500, 4000}));
  EXPECT_EQ(io_.sleeps, (std::vector<ULONG>{1000, 500, 1000}));
}

TEST_F(Workers, SweepLongerThanTheIntervalStartsTheNextAtOnce) {
  addHost("a", 1, kHostA, 20);
  addHost("b", 2, kHostB, 20);
  io_.msPerSend = 800;  // a sweep takes 1.6 s against an interval of 1 s
  EchoSweeper s = sweeper(1, 20);
  std::atomic<LONG> running{1};
  io_.onSend = [&] {
    if (io_.sent.size() == 6) running = 0;
  };
  s.run(running);
  EXPECT_TRUE(io_.sleeps.empty());
  EXPECT_EQ(io_.nowMs, 4800u);
}

TEST_F(Workers, SequenceNumbersWrapAndGoOutLeastSignificantByteFirst) {
  HostDesc& host = addHost("a", 0x1234, kHostA, 20);
  host.seq = 65535;
  EchoSweeper s = sweeper(1, 20);
  s.sweep();
  s.sweep();
  ASSERT_EQ(io_.sent.size(), 2u);
  EXPECT_EQ(io_.sent[0].bytes[6], 0xFF);
  EXPECT_EQ(io_.sent[0].bytes[7], 0xFF);
  EXPECT_EQ(io_.sent[1].bytes[6], 0x00);
  EXPECT_EQ(io_.sent[1].bytes[7], 0x00);
  EXPECT_EQ(io_.sent[1].bytes[4], 0x34);
  EXPECT_EQ(io_.sent[1].bytes[5], 0x12);
  EXPECT_EQ(inetChecksum(io_.sent[1].bytes.data(), kEchoRequestLength), 0);
  EXPECT_EQ(host.seq, 1);
}

TEST_F(Workers, ShortSendIsNamedOnStderrAndStillCounts) {
  HostDesc& host = addHost("a", 1, kHostA, 2);
  io_.sendResults[kHostA] = 5;
  EchoSweeper s = sweeper(1, 2);
  testing::internal::CaptureStderr();
  s.sweep();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: try send 12, but sent only 5\n");
  io_.sendResults.erase(kHostA);
  s.sweep();  // ends the round of the short send, unanswered
  EXPECT_EQ(host.cyclesLeft, 1);
  EXPECT_EQ(host.sockErrno, 0);
}

TEST_F(Workers, FailedSendShowsItsErrorOnTheNextDisappearLineUntilAReply) {
  HostDesc& host = addHost("a", 7, kHostA, 2);
  io_.sendResults[kHostA] = -10065;
  EchoSweeper s = sweeper(1, 2);
  ReplyReader r = reader(2);
  const auto sweepAt = [&](std::uint64_t second) {
    io_.nowMs = second * 1000;
    s.sweep();
  };
  sweepAt(0);
  sweepAt(1);
  // A reply naming a request whose send failed answers nothing.
  io_.inbound.push_back(echoReply(7, 1, kHostA));
  r.pass();
  sweepAt(2);
  EXPECT_EQ(host.sockErrno, 10065);
  io_.sendResults.erase(kHostA);
  sweepAt(3);
  io_.inbound.push_back(echoReply(7, 3, kHostA));
  r.pass();
  EXPECT_EQ(host.sockErrno, 0);
  sweepAt(4);
  sweepAt(5);
  sweepAt(6);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{disappear("a", sweepTime(0), " : sock_errno = 10065"),
                                      appear("a", sweepTime(3)), disappear("a", sweepTime(4))}));
}

TEST_F(Workers, RepliesToTheLatestRequestsCountAndDuplicatesOnlyAnswerAgain) {
  HostDesc& host = addHost("gateway", 0x3401, kHostA, 20);
  EchoSweeper s = sweeper(1, 20);
  ReplyReader r = reader(20);
  for (int i = 0; i < 3; ++i) s.sweep();
  host.cyclesLeft = 3;
  io_.inbound.push_back(echoReply(0x3401, 2, kHostA));
  io_.inbound.push_back(echoReply(0x3401, 2, kHostA));
  io_.inbound.push_back(echoReply(0x3401, 0, kHostA));  // late, still inside the window
  r.pass();
  host.cyclesLeft = 5;
  r.pass();
  r.pass();
  EXPECT_EQ(log_.lines(), std::vector<std::string>{appear("gateway", kFirstSweepTime)});
  EXPECT_EQ(host.state, HostDesc::kUp);
  EXPECT_EQ(host.cyclesLeft, 20);
}

struct Stray {
  std::string name;
  Datagram datagram;
};

class StrayDatagrams : public Workers, public testing::WithParamInterface<Stray> {};

// The host has sent requests 0 and 1 (its next is 2); the stray datagram
// comes in, then the true reply to request 1.
TEST_P(StrayDatagrams, ChangeNothingWhileTheTrueReplyCounts) {
  HostDesc& host = addHost("a", 0x3401, kHostA, 20);
  EchoSweeper s = sweeper(1, 20);
  ReplyReader r = reader(20);
  s.sweep();
  s.sweep();
  host.cyclesLeft = 3;
  io_.inbound.push_back(GetParam().datagram);
  testing::internal::CaptureStderr();
  r.pass();
  r.pass();  // the empty socket: a cancelled wait, which prints nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(io_.consoleLines.empty());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(host.cyclesLeft, 3);
  EXPECT_EQ(host.state, HostDesc::kUnseen);
  io_.inbound.push_back(echoReply(0x3401, 1, kHostA));
  r.pass();
  EXPECT_EQ(host.state, HostDesc::kUp) << "the true reply did not count";
}

Datagram withBadChecksum(Datagram datagram) {
  datagram.bytes[22] ^= 0x01;
  return datagram;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, StrayDatagrams,
    testing::Values(Stray{"ForgedFromAnotherAddress", echoReply(0x3401, 1, kStranger)},
                    Stray{"ForeignIdentifier", echoReply(0x3402, 1, kHostA)},
                    Stray{"BadChecksum", withBadChecksum(echoReply(0x3401, 1, kHostA))},
                    Stray{"UnsentSequence", echoReply(0x3401, 2, kHostA)},
                    Stray{"SequenceLongAgo", echoReply(0x3401, 65535 - kRecentRequests, kHostA)},
                    Stray{"EchoRequest", echoReply(0x3401, 1, kHostA, 8)},
                    Stray{"Unreachable", echoReply(0x3401, 1, kHostA, 3)},
                    Stray{"TooShort", {{0x45, 0, 0, 0}, kHostA}}),
    [](const testing::TestParamInfo<Stray>& row) { return row.param.name; });

TEST_F(Workers, FailedWaitOrReadIsNamedOnTheConsoleAndChangesNothing) {
  HostDesc& host = addHost("a", 0x3401, kHostA, 20);
  host.cyclesLeft = 3;
  ReplyReader r = reader(20);
  io_.inbound.push_back(echoReply(0x3401, 0, kHostA));
  io_.recvError = 10014;
  r.pass();
  io_.recvError = 0;
  io_.selectError = 10009;
  r.pass();
  EXPECT_EQ(io_.consoleLines, (std::vector<std::string>{"recvfrom", "select"}));
  EXPECT_EQ(host.cyclesLeft, 3);
  EXPECT_TRUE(log_.lines().empty());
}

TEST(DisappearLine, NamesAreCutOrRightAlignedIn26Columns) {
  fakes::UtcZone zone;
  char line[kEventLineMax];
  formatDisappearLine(line, "abcdefghijklmnopqrstuvwxyz0123", 1046768400, 0);
  EXPECT_STREQ(line, "host abcdefghijklmnopqrstuvwxyz  DISappear on  Tue Mar  4 09:00:00 2003\n");
  const std::size_t length = formatAppearLine(line, "  gw", 1046768400);
  EXPECT_STREQ(line, "host                         gw     appear on  Tue Mar  4 09:00:00 2003\n");
  EXPECT_EQ(length, 72u);
}

// Counts the echo replies carrying one of `ids` that reach the witness socket,
// until `wanted` came or two seconds passed.
int repliesSeen(int witness, const std::vector<USHORT>& ids, int wanted) {
  int seen = 0;
  for (int reads = 0; seen < wanted && reads < 1000; ++reads) {
    pollfd ready{witness, POLLIN, 0};
    if (::poll(&ready, 1, 2000) != 1) break;
    unsigned char datagram[396];
    os2::sockaddr_in from{};
    int fromLength = sizeof from;
    const int length = os2::recvfrom(witness, datagram, sizeof datagram, 0, &from, &fromLength);
    const std::optional<EchoReply> reply = parseReply(datagram, length);
    if (reply && std::find(ids.begin(), ids.end(), reply->id) != ids.end()) ++seen;
  }
  return seen;
}

TEST(ReplyReaderOnARawSocket, OnePassReadsEveryReplyAlreadyQueued) {
  const int icmpSock = os2::socket(os2::kAfInet, os2::kSockRaw, 1);
  if (icmpSock < 0) GTEST_SKIP() << "raw sockets not permitted: run as root or with cap_net_raw";
  const int witness = os2::socket(os2::kAfInet, os2::kSockRaw, 1);
  ASSERT_GE(witness, 0);
  ASSERT_EQ(platform::acceptOnlyEchoReplies(icmpSock), 0);
  ASSERT_EQ(platform::acceptOnlyEchoReplies(witness), 0);
  fakes::LogFile log;
  HostDescList list(kHostTableCapacity);
  std::vector<std::unique_ptr<HostDesc>> hosts;
  std::vector<USHORT> ids;
  // Identifiers from the pid, so that other programs pinging here miss them.
  const auto base = static_cast<USHORT>(getpid() << 2);
  // More hosts than the reader takes in one read, so one pass needs several.
  constexpr USHORT kHosts = 40;
  for (USHORT i = 0; i < kHosts; ++i) {
    const ULONG address = 0x0100007Fu + (static_cast<ULONG>(i) << 24);  // 127.0.0.1 ...
    ids.push_back(static_cast<USHORT>(base + i));
    hosts.push_back(std::make_unique<HostDesc>("loopback", ids.back(), address, 20));
    list.append(hosts.back().get());
  }
  unsigned char packet[kEchoRequestLength] = {};
  unsigned char buffer[396] = {};
  const WorkerConfig config{icmpSock, Pacing{1, 20}, log.get(), list};
  EchoSweeper(config, packet).sweep();
  // A reply is queued on every raw socket at once: when the witness has the
  // last, the reader's socket holds them all.
  ASSERT_EQ(repliesSeen(witness, ids, kHosts), kHosts);
  ReplyReader(config, buffer, sizeof buffer).pass();
  EXPECT_EQ(log.lines().size(), std::size_t{kHosts});
  for (const auto& host : hosts) EXPECT_EQ(host->state, HostDesc::kUp);
  os2::soclose(witness);
  os2::soclose(icmpSock);
}

os2::sockaddr_in6 ipv6(const char* text) {
  os2::sockaddr_in6 address{};
  EXPECT_TRUE(platform::ipv6Address(text, &address)) << text;
  return address;
}

os2::sockaddr_in ipv4(const char* dotted) {
  os2::sockaddr_in address{};
  address.sin_family = static_cast<USHORT>(os2::kAfInet);
  address.sin_addr = os2::inet_addr(dotted);
  return address;
}

// Raw sockets: the identifier picks the host and the source must be its
// address, in its own family and zone. Datagram sockets: every reply
// carries the socket's identifier, so the source alone picks the host.
TEST(ReplyReaderHostFor, ARepliesHostIsTheOneItsIdentifierAndSourceBothName) {
  fakes::LogFile log;
  HostDescList list(kHostTableCapacity);
  HostDesc v4("10.0.0.1", 0x101, os2::inet_addr("10.0.0.1"), 20);
  HostDesc v6("fd00::1", 0x102, ipv6("fd00::1"), 20);
  HostDesc linkLocal("fe80::1%1", 0x103, ipv6("fe80::1%1"), 20);
  for (HostDesc* host : {&v4, &v6, &linkLocal}) list.append(host);
  unsigned char buffer[64] = {};
  WorkerConfig config{3, Pacing{1, 20}, log.get(), list};
  {
    const ReplyReader raw(config, buffer, sizeof buffer);
    EXPECT_EQ(raw.hostFor({0x101, 0}, ipv4("10.0.0.1")), &v4);
    EXPECT_EQ(raw.hostFor({0x101, 0}, ipv4("10.0.0.2")), nullptr) << "another source";
    EXPECT_EQ(raw.hostFor({0x102, 0}, ipv4("10.0.0.1")), nullptr) << "an IPv6 host's id over IPv4";
    EXPECT_EQ(raw.hostFor({0x102, 0}, ipv6("fd00::1")), &v6);
    EXPECT_EQ(raw.hostFor({0x102, 0}, ipv6("fd00::2")), nullptr) << "another source";
    EXPECT_EQ(raw.hostFor({0x101, 0}, ipv6("fd00::1")), nullptr) << "an IPv4 host's id over IPv6";
    EXPECT_EQ(raw.hostFor({0x103, 0}, ipv6("fe80::1%1")), &linkLocal);
    EXPECT_EQ(raw.hostFor({0x103, 0}, ipv6("fe80::1%2")), nullptr) << "the same address elsewhere";
  }
  config.datagramSockets = true;
  const ReplyReader datagram(config, buffer, sizeof buffer);
  EXPECT_EQ(datagram.hostFor({0x7777, 0}, ipv4("10.0.0.1")), &v4);
  EXPECT_EQ(datagram.hostFor({0x7777, 0}, ipv6("fd00::1")), &v6);
  EXPECT_EQ(datagram.hostFor({0x7777, 0}, ipv6("fe80::1%2")), nullptr);
  EXPECT_EQ(datagram.hostFor({0x7777, 0}, ipv4("10.0.0.2")), nullptr);
  while (list.count() > 0) list.removeAt(0);
}

}  // namespace
