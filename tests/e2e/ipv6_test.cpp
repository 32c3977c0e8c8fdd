// The real karvo watching IPv6 hosts, and watching without the raw-socket
// right through ICMP datagram sockets, inside a private network namespace.
// There the whole prefix fd00::/64 is local, as 127.0.0.0/8 is, and ip6
// nftables rules make chosen addresses silent or make sends to them fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "karvo_process.h"
#include "monitor_network.h"

namespace {

using testing_support::ChildProcess;

constexpr const char* kNobody = "65534";

const char* const kTables =
    "table ip6 karvo6 {\n"
    "  chain in { type filter hook input priority 0; }\n"
    "  chain out { type filter hook output priority 0; }\n"
    "}\n";

std::string silence6(const char* address) {
  return std::string("add rule ip6 karvo6 in ip6 daddr ") + address +
         " icmpv6 type echo-request drop\n";
}
std::string failSends6(const char* address) {
  return std::string("add rule ip6 karvo6 out ip6 daddr ") + address +
         " icmpv6 type echo-request drop\n";
}

// The IPv6 addresses the hosts use: all of fd00::/64 answers, and fe80::1
// is a link-local address of the loopback device.
bool ipv6Loopback() {
  return std::system(
             "ip -6 route add local fd00::/64 dev lo && "
             "ip -6 addr add fe80::1/64 dev lo nodad") == 0;
}

bool writeSysctl(const char* path, const char* value) {
  std::ofstream file(path);
  file << value;
  file.close();
  return !file.fail();
}

// Sends an 8-byte ICMPv6 echo reply carrying id and seq as karvo writes
// them, from source to destination; the system adds the checksum.
bool sendEchoReply6(const char* source, const char* destination, USHORT id, USHORT seq) {
  const int s = ::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (s < 0) return false;
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  const unsigned char message[8] = {129,
                                    0,
                                    0,
                                    0,
                                    static_cast<unsigned char>(id & 0xFF),
                                    static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(seq & 0xFF),
                                    static_cast<unsigned char>(seq >> 8)};
  const bool sent = inet_pton(AF_INET6, source, &from.sin6_addr) == 1 &&
                    inet_pton(AF_INET6, destination, &to.sin6_addr) == 1 &&
                    bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    sendto(s, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(sizeof message);
  close(s);
  return sent;
}

// The packets an nftables counter rule has counted in a chain; -1 when none.
long countedPackets(const std::string& family, const std::string& table) {
  const std::string command = "nft list chain " + family + " " + table + " out";
  std::string listing;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) listing += buffer;
    pclose(pipe);
  }
  std::smatch match;
  if (!std::regex_search(listing, match, std::regex("counter packets ([0-9]+)"))) return -1;
  return std::stol(match[1]);
}

const char* const kAppear = "     appear on";

// Hosts 127.0.0.1, 127.0.0.2 (silent), 127.0.0.4 (sends fail), ::1,
// fd00::2 (silent), fd00::4 (sends fail) and fe80::1%lo; interval 1, timeout 2. With "datagram" the
// monitor runs as nobody without any capability, the group range of ICMP
// datagram sockets opened to everyone.
int watchFamilies(const std::string& dir, const std::string& mode) {
  if (!ipv6Loopback()) return 20;
  if (!e2e::applyNftRules(std::string(e2e::kNftTables) + e2e::silenceRule("127.0.0.2") +
                          e2e::failSendsRule("127.0.0.4") + kTables + silence6("fd00::2") +
                          failSends6("fd00::4")))
    return 21;
  if (mode == "datagram" && !writeSysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647"))
    return 22;
  // A source to bind to must be an address of the device, not just local.
  if (std::system("ip -6 addr add fd00::2/128 dev lo nodad") != 0) return 23;
  e2e::MonitorProcess monitor(dir, {"1", "2"});
  const USHORT forged = monitor.hostId(5);
  // Replies that must change nothing: fd00::2's identifier (it is the
  // fifth host) from another address, and from fd00::2 itself to a number
  // it was never sent.
  for (int round = 0; round < 10 && !e2e::waitForLog(dir, "DISappear", 4, 150); ++round) {
    if (mode != "raw") continue;
    bool sent = true;
    for (USHORT seq = 0; seq < 4; ++seq) sent = sendEchoReply6("::1", "::1", forged, seq) && sent;
    if (!sendEchoReply6("fd00::2", "::1", forged, 30000) || !sent) return 24;
  }
  e2e::waitForLog(dir, "DISappear", 4, 10000);
  e2e::waitForLog(dir, kAppear, 3, 5000);
  return e2e::finishRun(dir, monitor, 8000);
}

// The same hosts as nobody with ICMP datagram sockets closed to every group.
int datagramSocketsClosed(const std::string& dir) {
  // The monitor ends by itself; Enter then meets a pipe without a reader.
  signal(SIGPIPE, SIG_IGN);
  if (!writeSysctl("/proc/sys/net/ipv4/ping_group_range", "1 0")) return 22;
  e2e::MonitorProcess monitor(dir, {"1", "2"});
  return e2e::finishRun(dir, monitor, 8000);
}

// Names from a private host database: v6only.test has only an IPv6
// address; both.test has 127.0.0.5 and fd00::5, of which fd00::5 is silent.
int namesFromTheHostDatabase(const std::string& dir) {
  if (!ipv6Loopback()) return 20;
  if (!e2e::applyNftRules(std::string(kTables) + silence6("fd00::5"))) return 21;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return 22;
  const std::string hosts = dir + "/hosts";
  e2e::writeFile(hosts,
                 "127.0.0.1 localhost\nfd00::7 v6only.test\n127.0.0.5 both.test\n"
                 "fd00::5 both.test\n");
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 23;
  e2e::MonitorProcess monitor(dir, {"1", "2"});
  e2e::waitForLog(dir, kAppear, 2, 10000);
  // Long enough for the silent address to be noticed, were it watched.
  e2e::waitForLog(dir, "DISappear", 1, 3500);
  return e2e::finishRun(dir, monitor, 8000);
}

// 128 IPv4 and 128 IPv6 hosts, interval 1, timeout 1: a host left out of a
// sweep would be logged gone. Counters in the output chains count the
// requests of each family.
int mixed256(const std::string& dir) {
  if (!ipv6Loopback()) return 20;
  if (!e2e::applyNftRules(std::string(e2e::kNftTables) +
                          "add rule ip karvo out icmp type echo-request counter\n" + kTables +
                          "add rule ip6 karvo6 out icmpv6 type echo-request counter\n"))
    return 21;
  e2e::MonitorProcess monitor(dir, {"1", "1"});
  if (!e2e::waitForLog(dir, kAppear, 256, 10000)) return 22;
  e2e::waitForLog(dir, "DISappear", 1, 4000);
  e2e::finishRun(dir, monitor, 8000);
  std::ofstream(dir + "/counts") << countedPackets("ip", "karvo") << ' '
                                 << countedPackets("ip6", "karvo6") << '\n';
  return 0;
}

KARVO_CHILD(ipv6Scenario) {
  if (args.size() != 2 || !e2e::enterPrivateNetwork()) return 10;
  const std::string& dir = args[0];
  const std::string& name = args[1];
  if (name == "raw" || name == "datagram") return watchFamilies(dir, name);
  if (name == "closed") return datagramSocketsClosed(dir);
  if (name == "names") return namesFromTheHostDatabase(dir);
  if (name == "mixed256") return mixed256(dir);
  return 11;
}

const std::regex kEventLine(
    "host (.{26})  (DISappear|   appear) on  .{24}( : sock_errno = (-?[0-9]+))?");

class Ipv6Network : public e2e::PrivateNetworkTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/proc/net/if_inet6")) {
      GTEST_SKIP() << "this system has no IPv6 (booted with ipv6.disable=1?)";
    }
    e2e::PrivateNetworkTest::SetUp();
  }

  // Runs the monitor as nobody, with no capability to keep or gain.
  void runAsNobody() const {
    std::filesystem::rename(folder_.file("karvo"), folder_.file("karvo.bin"));
    e2e::writeFile(folder_.file("karvo"),
                   std::string("#!/bin/sh\nexec setpriv --reuid=") + kNobody +
                       " --regid=" + kNobody +
                       " --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs "
                       "\"$(dirname \"$0\")/karvo.bin\" \"$@\"\n");
    std::filesystem::permissions(folder_.file("karvo"), std::filesystem::perms::all);
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(folder_.file("karvo.ini"), std::filesystem::perms::all);
  }

  int run(const std::string& scenario) const {
    ChildProcess child = ChildProcess::spawn("ipv6Scenario", {folder_.path(), scenario});
    EXPECT_EQ(child.wait(60000), 0) << "scenario " << scenario << " failed; karvo said: " << err();
    int exitCode = -2;
    std::ifstream(folder_.file("result")) >> exitCode;
    return exitCode;
  }

  std::string err() const { return e2e::readFile(folder_.file("karvo.err")); }

  // Each host's event lines in order, as "appear" or "DISappear" with the
  // cause a DISappear line names.
  std::map<std::string, std::vector<std::string>> events() const {
    std::map<std::string, std::vector<std::string>> byHost;
    for (const auto& line : e2e::lines(e2e::readFile(folder_.file("karvo.log")))) {
      std::smatch match;
      if (!std::regex_match(line, match, kEventLine)) continue;
      const std::string host = match[1].str().substr(match[1].str().find_first_not_of(' '));
      byHost[host].push_back(match[2].str() == "DISappear" ? "DISappear" + match[3].str()
                                                           : "appear");
    }
    return byHost;
  }
};

const char* const kFamilies =
    "127.0.0.1\n127.0.0.2\n127.0.0.4\n::1\nfd00::2\nfd00::4\nfe80::1%lo\n";

// What both kinds of socket log for kFamilies.
const std::map<std::string, std::vector<std::string>> kFamiliesEvents = {
    {"127.0.0.1", {"appear"}},
    {"127.0.0.2", {"DISappear"}},
    // The output rule's drop fails the send with EPERM.
    {"127.0.0.4", {"DISappear : sock_errno = 10001"}},
    {"::1", {"appear"}},
    {"fd00::2", {"DISappear"}},
    {"fd00::4", {"DISappear : sock_errno = 10001"}},
    {"fe80::1%lo", {"appear"}}};

TEST_F(Ipv6Network, Ipv6HostsAnswerFallSilentAndFailAsIpv4HostsDo) {
  hostList(kFamilies);
  EXPECT_EQ(run("raw"), 0) << err();
  EXPECT_EQ(err(), "");
  EXPECT_EQ(events(), kFamiliesEvents) << "forged or stray replies made a silent host appear, "
                                          "or a host of either family was judged wrongly";
}

TEST_F(Ipv6Network, WithoutTheRawSocketRightDatagramSocketsWatchTheSameHostsWithTheSameLog) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start karvo as nobody";
  hostList(kFamilies);
  runAsNobody();
  EXPECT_EQ(run("datagram"), 0) << err();
  EXPECT_EQ(err(), "karvo: no raw socket; using ICMP datagram sockets\n");
  // An ICMPv6 datagram socket's send reports no drop by the system's own
  // filter: the host merely goes unanswered.
  auto expected = kFamiliesEvents;
  expected["fd00::4"] = {"DISappear"};
  EXPECT_EQ(events(), expected);
}

TEST_F(Ipv6Network, WithNeitherSocketAllowedTheStartFailsNamingBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start karvo as nobody";
  hostList(kFamilies);
  runAsNobody();
  EXPECT_EQ(run("closed"), (10000 + EPERM) & 0xFF);
  EXPECT_EQ(err(),
            "socket: Operation not permitted\n"
            "karvo: needs CAP_NET_RAW: run as root, or: sudo setcap cap_net_raw+ep " +
                folder_.file("karvo.bin") +
                ", or allow ICMP datagram sockets: sudo sysctl -w "
                "net.ipv4.ping_group_range=\"0 2147483647\"\n");
  EXPECT_FALSE(std::filesystem::exists(folder_.file("karvo.log")));
}

TEST_F(Ipv6Network, ANameWithOnlyAnIpv6AddressIsWatchedOverIpv6AndOneWithBothOverIpv4) {
  hostList("v6only.test\nboth.test\n");
  EXPECT_EQ(run("names"), 0) << err();
  EXPECT_EQ(err(), "");
  const std::map<std::string, std::vector<std::string>> expected = {{"v6only.test", {"appear"}},
                                                                    {"both.test", {"appear"}}};
  EXPECT_EQ(events(), expected)
      << "both.test must be asked at 127.0.0.5, not at the silent fd00::5";
}

TEST_F(Ipv6Network, MixedListOf256HostsProbesEveryHostOncePerInterval) {
  std::string hosts;
  for (int i = 1; i <= 128; ++i) {
    hosts += "127.0.1." + std::to_string(i) + "\n";
    char v6[32];
    std::snprintf(v6, sizeof v6, "fd00::1:%x\n", i);
    hosts += v6;
  }
  hostList(hosts);
  EXPECT_EQ(run("mixed256"), 0) << err();
  EXPECT_EQ(err(), "");
  const auto byHost = events();
  EXPECT_EQ(byHost.size(), 256u);
  for (const auto& [host, lines] : byHost) {
    EXPECT_EQ(lines, std::vector<std::string>{"appear"}) << host;
  }
  long requests4 = -1;
  long requests6 = -1;
  std::ifstream(folder_.file("counts")) >> requests4 >> requests6;
  // Whole sweeps only, each one request to every host of both families.
  EXPECT_EQ(requests4, requests6);
  EXPECT_EQ(requests4 % 128, 0) << requests4;
  EXPECT_GE(requests4 / 128, 3) << "fewer sweeps than the run's seconds";
}

}  // namespace
