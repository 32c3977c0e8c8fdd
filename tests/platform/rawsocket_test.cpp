// Receive-queue sizing and the privilege drop, in a child process so that the
// test process keeps its own privileges.
#include "platform/rawsocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "platform/sockets.h"

namespace {

using testing_support::ChildProcess;

bool rawAllowed() {
  const int s = ::socket(AF_INET, SOCK_RAW, 1);
  if (s < 0) return false;
  ::close(s);
  return true;
}

std::string capabilityLine(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

KARVO_CHILD(dropThenTryRaw) {
  const int s = os2::socket(os2::kAfInet, os2::kSockRaw, 1);
  if (s < 0) return 10;
  if (platform::dropPrivileges() != 0) return 11;
  if (capabilityLine("CapEff:").find_first_not_of("\t0") != std::string::npos) return 12;
  if (capabilityLine("CapPrm:").find_first_not_of("\t0") != std::string::npos) return 13;
  // The socket opened before stays usable; a new one is refused.
  if (rawAllowed()) return 14;
  os2::soclose(s);
  return 0;
}

TEST(DropPrivileges, EmptiesCapabilitiesAndKeepsTheOpenSocket) {
  if (!rawAllowed()) GTEST_SKIP() << "raw sockets not permitted: run as root or with cap_net_raw";
  ChildProcess child = ChildProcess::spawn("dropThenTryRaw");
  EXPECT_EQ(child.wait(10000), 0);
}

TEST(SizeReceiveBuffer, GivesAtLeastTheUsualRoomAndReportsIt) {
  const int s = os2::socket(os2::kAfInet, 2 /* datagram */, 0);
  ASSERT_GE(s, 0);
  const int got = platform::sizeReceiveBuffer(s, 1 << 20);
  EXPECT_GT(got, 0);
  if (geteuid() == 0) {
    EXPECT_GE(got, 1 << 20);
  }
  EXPECT_EQ(platform::sizeReceiveBuffer(-1, 4096), -1);
  os2::soclose(s);
}

// Other programs on this machine may ping too: only datagrams that carry
// this identifier are ours.
const std::uint16_t kIdentifier = static_cast<std::uint16_t>(getpid());

// The ICMP types of our datagrams that reach s, read until none has come
// for 100 ms (the first may take a second).
std::vector<int> icmpTypesArriving(int s) {
  std::vector<int> types;
  for (int reads = 0, waitMs = 1000; reads < 1000; ++reads) {
    pollfd ready{s, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) break;
    unsigned char datagram[128];
    const ssize_t length = ::recv(s, datagram, sizeof datagram, 0);
    if (length < 20) break;
    const std::size_t at = 4u * (datagram[0] & 0x0Fu);
    if (static_cast<std::size_t>(length) < at + 8) continue;
    if ((datagram[at + 4] << 8 | datagram[at + 5]) != kIdentifier) continue;
    types.push_back(datagram[at]);
    waitMs = 100;
  }
  return types;
}

// An echo request to 127.0.0.1 with our identifier and its Internet checksum.
void sendEchoToLoopback(int s) {
  unsigned char request[8] = {8,
                              0,
                              0,
                              0,
                              static_cast<unsigned char>(kIdentifier >> 8),
                              static_cast<unsigned char>(kIdentifier),
                              0,
                              1};
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; i += 2)
    sum += static_cast<std::uint32_t>(request[i] << 8 | request[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  request[2] = static_cast<unsigned char>(~sum >> 8);
  request[3] = static_cast<unsigned char>(~sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof request));
}

TEST(AcceptOnlyEchoReplies, KeepsTheHostsOwnEchoRequestOutOfTheQueue) {
  if (!rawAllowed()) GTEST_SKIP() << "raw sockets not permitted: run as root or with cap_net_raw";
  const int plain = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  const int filtered = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(plain, 0);
  ASSERT_GE(filtered, 0);
  ASSERT_EQ(platform::acceptOnlyEchoReplies(filtered), 0);
  sendEchoToLoopback(plain);
  // Both sockets see the same traffic: the request that loops back and its reply.
  EXPECT_EQ(icmpTypesArriving(plain), (std::vector<int>{8, 0}));
  EXPECT_EQ(icmpTypesArriving(filtered), std::vector<int>{0});
  EXPECT_EQ(platform::acceptOnlyEchoReplies(-1), -1);
  ::close(plain);
  ::close(filtered);
}

// Datagrams queued on a socket are read at once, in order, each with its
// sender; a datagram longer than its slot is cut to the slot.
TEST(ReceiveQueued, ReadsWhatIsQueuedInOrderUpToTheSlotsGiven) {
  const int receiver = os2::socket(os2::kAfInet, SOCK_DGRAM, 0);
  const int sender = os2::socket(os2::kAfInet, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  ::sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<::sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<::sockaddr*>(&address), &length), 0);

  char bytes[4][8] = {};
  platform::Datagram slots[4];
  for (int i = 0; i < 4; ++i) slots[i] = platform::Datagram{bytes[i], sizeof bytes[i], 0, {}};
  EXPECT_EQ(platform::receiveQueued(receiver, slots, 4), 0) << "nothing is queued yet";

  const std::string sent[] = {"one", "two", "three", "a long fourth", "five"};
  for (const std::string& text : sent) {
    ASSERT_EQ(::sendto(sender, text.data(), text.size(), 0,
                       reinterpret_cast<const ::sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(text.size()));
  }
  // Loopback queues a datagram before sendto returns.
  ASSERT_EQ(platform::receiveQueued(receiver, slots, 4), 4);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(bytes[i], static_cast<std::size_t>(slots[i].length)), sent[i]);
    EXPECT_EQ(slots[i].from.sin_addr, htonl(INADDR_LOOPBACK));
  }
  EXPECT_EQ(slots[3].length, 8) << "the fourth is cut to its slot";
  EXPECT_EQ(std::string(bytes[3], 8), "a long f");
  ASSERT_EQ(platform::receiveQueued(receiver, slots, 4), 1) << "the fifth is read next";
  EXPECT_EQ(std::string(bytes[0], static_cast<std::size_t>(slots[0].length)), "five");
  EXPECT_EQ(platform::receiveQueued(receiver, slots, 4), 0);

  EXPECT_EQ(platform::receiveQueued(-1, slots, 4), -1);
  EXPECT_EQ(os2::sock_errno(), os2::SOCEBADF);
  os2::soclose(sender);
  os2::soclose(receiver);
}

// A socket that stamps receive times hands each datagram over with the
// calendar time it arrived, which lies between its send and its reading;
// one that does not hands over 0.
TEST(ReceiveQueued, GivesTheSystemsReceiveTimeOnAStampingSocketOnly) {
  const auto calendarNs = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
  };
  for (const bool stamping : {true, false}) {
    SCOPED_TRACE(stamping ? "stamping" : "not stamping");
    const int receiver = os2::socket(os2::kAfInet, SOCK_DGRAM, 0);
    const int sender = os2::socket(os2::kAfInet, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    if (stamping) {
      ASSERT_EQ(platform::stampReceiveTimes(receiver), 0);
    }
    ::sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<::sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<::sockaddr*>(&address), &length), 0);

    // The system turns stamping on for the whole machine a moment after the
    // first socket asks (until then it stamps at reading): a few tries.
    bool stampedAtArrival = false;
    for (int attempt = 0; attempt < 20 && !stampedAtArrival; ++attempt) {
      const std::uint64_t before = calendarNs();
      ASSERT_EQ(::sendto(sender, "x", 1, 0, reinterpret_cast<const ::sockaddr*>(&address),
                         sizeof address),
                1);
      // Read a while later, so that a time of reading would show.
      ::usleep(20000);
      const std::uint64_t beforeReading = calendarNs();
      char byte = 0;
      platform::Datagram slot{&byte, 1, 0, {}};
      ASSERT_EQ(platform::receiveQueued(receiver, &slot, 1), 1);
      // A stamp taken at reading falls between these two.
      const std::uint64_t afterReading = calendarNs();
      if (!stamping) {
        EXPECT_EQ(slot.receivedNs, 0u);
        break;
      }
      EXPECT_GE(slot.receivedNs, before);
      EXPECT_LE(slot.receivedNs, afterReading);
      stampedAtArrival = slot.receivedNs < beforeReading - 10000000u;
    }
    if (stamping) {
      EXPECT_TRUE(stampedAtArrival) << "the arrival, not the reading";
    }
    os2::soclose(sender);
    os2::soclose(receiver);
  }
}

}  // namespace
