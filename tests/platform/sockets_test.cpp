// Socket services: select over the 2048-bit set, so_cancel, error numbers,
// address and name look-ups, and a real echo over a raw ICMP socket.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/faults.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

using Clock = std::chrono::steady_clock;
// Exercises the os2 socket layer against real kernel sockets on the loopback interface. Most tests
// send a UdpSocket datagrams addressed to itself, or leave it silent so that select has to wait.
// Where a cancel or signal must hit a wait in progress, SelectingThread runs selectRead in a
// second thread and the test calls blocked() before acting, then join() before reading the
// outcome. Calls report failure as -1, with the reason held per thread in sock_errno(). Tests that
// need privileges or system data skip when these are absent.
constexpr int kSockDgram = 2;

// A UDP socket bound to an ephemeral loopback port; stands in for the raw
// socket where the test is about waiting, not about ICMP.
class UdpSocket {
 public:
  UdpSocket() : s_(os2::socket(os2::kAfInet, kSockDgram, 0)) {
    // A failed creation leaves s_ negative, which the destructor skips and the tests check through
    // fd() before going on.
    if (s_ < 0) return;
    ::sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // Binding to port 0 lets the kernel choose a free port, so getsockname has to read the real
    // one back before address_ can be used as a destination. If either call fails, address_ stays
    // all zero.
    if (bind(s_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        getsockname(s_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      address_ = os2::sockaddr_in{os2::kAfInet, local.sin_port, local.sin_addr.s_addr, {}};
    }
  }
  ~UdpSocket() {
    if (s_ >= 0) os2::soclose(s_);
  }
  // A copy would close the same socket twice.
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return s_; }
  const os2::sockaddr_in& address() const { return address_; }

 private:
  int s_;
  os2::sockaddr_in address_{};
};

// Waits on one socket for readability with an optional limit in ms.
int selectRead(int s, long limitMs) {
  os2::fd_set reads;
  os2::fdZero(&reads);
  os2::fdSet(s, &reads);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  os2::timeval limit{static_cast<LONG>(limitMs / 1000), static_cast<LONG>(limitMs % 1000 * 1000)};
  // The first argument is one above the highest socket number in the set. A negative limit passes
  // no timeval at all, which waits without end, while 0 only polls.
  return os2::select(s + 1, &reads, nullptr, nullptr, limitMs < 0 ? nullptr : &limit);
}

// True once the thread sleeps in the kernel (state S), within a bounded time.
bool waitUntilSleeping(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search is
    // for the last one. The state letter follows after one space: in "12 (a) b) S 1" the last ')'
    // leads to S.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A thread that waits in select on a socket, with a handshake before it.
class SelectingThread {
 public:
  SelectingThread(int s, long limitMs)
      : thread_([this, s, limitMs] {
          tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          // Stored after tid_, so a thread that sees started_ true also sees the id it needs for
          // the /proc path.
          started_.store(true);
          result_ = selectRead(s, limitMs);
          // Has to be read in this thread, since the error number is kept per thread.
          error_ = os2::sock_errno();
        }) {}
  ~SelectingThread() {
    // A test that has already called join() leaves nothing to join here, and one that stops early
    // still waits for the thread before the members go.
    if (thread_.joinable()) thread_.join();
  }
  bool blocked() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!started_.load() && Clock::now() < deadline) std::this_thread::yield();
    // Sleeping in the kernel is taken as proof that the thread has gone past the handshake and
    // into select. If the handshake timed out, tid_ is not read.
    return started_.load() && waitUntilSleeping(tid_);
  }
  void join() { thread_.join(); }
  pthread_t handle() { return thread_.native_handle(); }
  // Plain ints written by the thread, so they may be read only after join().
  int result() const { return result_; }
  int error() const { return error_; }

 private:
  std::atomic<bool> started_{false};
  pid_t tid_ = 0;
  int result_ = 0;
  int error_ = 0;
  // Declared last because members are initialised in this order: the thread starts at once and
  // writes to the members above, which must exist by then.
  std::thread thread_;
};

TEST(SocketSet, SocketNumberSelectsWordAndBit) {
  struct Case {
    int s;
    int word;
    ULONG bit;
  };
  // The word is s / 32 and the bit s % 32, so 31 and 32 straddle a word boundary and 2047 is the
  // last bit of word 63.
  for (const Case c :
       {Case{0, 0, 1u}, Case{31, 0, 1u << 31}, Case{32, 1, 1u}, Case{2047, 63, 1u << 31}}) {
    os2::fd_set set;
    os2::fdZero(&set);
    os2::fdSet(c.s, &set);
    // Looks at all 64 words, so a stray bit set elsewhere is caught too.
    for (int w = 0; w < 64; ++w) {
      EXPECT_EQ(set.fds_bits[w], w == c.word ? c.bit : 0u) << "socket " << c.s << " word " << w;
    }
    EXPECT_TRUE(os2::fdIsSet(c.s, &set));
    os2::fdClr(c.s, &set);
    EXPECT_FALSE(os2::fdIsSet(c.s, &set));
  }
}

TEST(Select, ReportsADatagramAndRecvfromReturnsIt) {
  UdpSocket socket;
  ASSERT_GE(socket.fd(), 0);
  const char message[] = "echo";
  // The socket sends to its own address. The length 4 leaves out the terminating zero, and 16 is
  // the size of the address structure.
  ASSERT_EQ(os2::sendto(socket.fd(), message, 4, 0, &socket.address(), 16), 4);
  os2::fd_set reads;
  os2::fdZero(&reads);
  os2::fdSet(socket.fd(), &reads);
  ASSERT_EQ(os2::select(socket.fd() + 1, &reads, nullptr, nullptr, nullptr), 1);
  EXPECT_TRUE(os2::fdIsSet(socket.fd(), &reads));
  char buffer[3] = {};
  os2::sockaddr_in from{};
  int fromLength = sizeof from;
  // A datagram longer than the buffer is cut to it.
  EXPECT_EQ(os2::recvfrom(socket.fd(), buffer, sizeof buffer, 0, &from, &fromLength), 3);
  EXPECT_EQ(std::string(buffer, 3), "ech");
  EXPECT_EQ(from.sin_family, os2::kAfInet);
  EXPECT_EQ(from.sin_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(from.sin_port, socket.address().sin_port);
}

TEST(Select, TimeLimitPassesWithNothingReadyAndClearsTheSet) {
  UdpSocket socket;
  ASSERT_GE(socket.fd(), 0);
  os2::fd_set reads;
  os2::fdZero(&reads);
  os2::fdSet(socket.fd(), &reads);
  // 30000 microseconds, the 30 ms checked below.
  os2::timeval limit{0, 30000};
  const auto start = Clock::now();
  EXPECT_EQ(os2::select(socket.fd() + 1, &reads, nullptr, nullptr, &limit), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(os2::fdIsSet(socket.fd(), &reads));
}

TEST(SoCancel, WakesASelectBlockedInAnotherThread) {
  UdpSocket socket;
  ASSERT_GE(socket.fd(), 0);
  SelectingThread waiter(socket.fd(), 20000);
  // Without this the cancel could arrive before the select, which is the case of the next test.
  ASSERT_TRUE(waiter.blocked());
  const auto start = Clock::now();
  ASSERT_EQ(os2::so_cancel(socket.fd()), 0);
  waiter.join();
  // Far below the 20 second limit of the select, so the wait cannot have ended by running out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(waiter.result(), -1);
  EXPECT_EQ(waiter.error(), os2::SOCEINTR);
}

TEST(SoCancel, IssuedBeforeTheWaitIsNotLostAndIsUsedUpOnce) {
  UdpSocket socket;
  ASSERT_GE(socket.fd(), 0);
  // Nobody is waiting yet, so the cancel must stay pending until the next select takes it.
  ASSERT_EQ(os2::so_cancel(socket.fd()), 0);
  const auto start = Clock::now();
  EXPECT_EQ(selectRead(socket.fd(), 20000), -1);
  EXPECT_EQ(os2::sock_errno(), os2::SOCEINTR);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The first select used the cancel up. This one polls and finds neither a cancel nor data, so it
  // returns 0 instead of -1.
  EXPECT_EQ(selectRead(socket.fd(), 0), 0);
}

TEST(SoCancel, WinsOverAReadyDatagram) {
  UdpSocket socket;
  ASSERT_GE(socket.fd(), 0);
  ASSERT_EQ(os2::sendto(socket.fd(), "x", 1, 0, &socket.address(), 16), 1);
  ASSERT_EQ(os2::so_cancel(socket.fd()), 0);
  EXPECT_EQ(selectRead(socket.fd(), 1000), -1);
  EXPECT_EQ(os2::sock_errno(), os2::SOCEINTR);
  // The cancelled select left the datagram in the queue, and the next one reports it.
  EXPECT_EQ(selectRead(socket.fd(), 1000), 1);
}

// Exists only so that the signal interrupts the system call: the default action of SIGUSR2 would
// end the process.
void ignoreSignal(int) {}

TEST(Select, ASignalDoesNotEndTheWait) {
  UdpSocket socket;
  ASSERT_GE(socket.fd(), 0);
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
  {
    // The inner scope joins the thread before the old signal action is restored below, on an early
    // return as well.
    SelectingThread waiter(socket.fd(), 20000);
    ASSERT_TRUE(waiter.blocked());
    pthread_kill(waiter.handle(), SIGUSR2);
    // Still waiting after the signal: only the cancel ends it.
    ASSERT_TRUE(waiter.blocked());
    ASSERT_EQ(os2::so_cancel(socket.fd()), 0);
    waiter.join();
    EXPECT_EQ(waiter.result(), -1);
    EXPECT_EQ(waiter.error(), os2::SOCEINTR);
  }
  sigaction(SIGUSR2, &previous, nullptr);
}

struct ErrorCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  int (*call)();
  int error;
};

class SocketErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(SocketErrors, FailWithTenThousandPlusErrno) {
  EXPECT_EQ(GetParam().call(), -1);
  // Read straight after the call and in the same thread, before another socket call can change it.
  EXPECT_EQ(os2::sock_errno(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SocketErrors,
    testing::Values(
        ErrorCase{"CloseOfANegativeSocket", [] { return os2::soclose(-1); }, os2::SOCEBADF},
        ErrorCase{"CancelOfASocketNeverOpened", [] { return os2::so_cancel(2000); }, os2::SOCEBADF},
        ErrorCase{
            "SelectBeyondTheSet",
            [] { return os2::select(os2::kFdSetSize + 1, nullptr, nullptr, nullptr, nullptr); },
            os2::SOCEINVAL},
        ErrorCase{"UnknownFamily", [] { return os2::socket(12345, kSockDgram, 0); },
                  10000 + EAFNOSUPPORT}),
    [](const testing::TestParamInfo<ErrorCase>& row) { return std::string(row.param.name); });

TEST(SocketErrors, AreKeptPerThread) {
  EXPECT_EQ(os2::soclose(-1), -1);
  // Starts at -1, so the 0 expected below can only have come from the new thread, which has had no
  // socket error of its own.
  int otherThread = -1;
  std::thread([&] { otherThread = os2::sock_errno(); }).join();
  EXPECT_EQ(otherThread, 0);
  EXPECT_EQ(os2::sock_errno(), os2::SOCEBADF);
}

TEST(PsockErrno, PrintsPrefixAndTextOfTheLastError) {
  EXPECT_EQ(os2::soclose(-1), -1);
  // Capturing starts after the failed close, so the text compared is what psock_errno alone
  // writes.
  testing::internal::CaptureStderr();
  os2::psock_errno("socket");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("socket: ") + std::strerror(EBADF) + "\n");
}

TEST(InetAddr, DottedTextOrAllBits) {
  EXPECT_EQ(os2::inet_addr("127.0.0.1"), htonl(0x7F000001));
  EXPECT_EQ(os2::inet_addr("10.1.2.3"), htonl(0x0A010203));
  // A valid address whose value equals the failure marker, so the result cannot tell it from text
  // that does not parse, such as the two cases below.
  EXPECT_EQ(os2::inet_addr("255.255.255.255"), os2::kInaddrNone);
  EXPECT_EQ(os2::inet_addr("localhost"), os2::kInaddrNone);
  EXPECT_EQ(os2::inet_addr(""), os2::kInaddrNone);
}

TEST(NameLookups, LocalhostAndIcmp) {
  const os2::hostent* host = os2::gethostbyname("localhost");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  ULONG first = 0;
  // The list holds char pointers to raw bytes in network order. Copying them out avoids a
  // misaligned or mistyped read, and htonl puts the expected value in the same order.
  std::memcpy(&first, host->h_addr_list[0], 4);
  EXPECT_EQ(first, htonl(0x7F000001));
  EXPECT_EQ(host->h_length, 4);
  EXPECT_EQ(os2::gethostbyname(""), nullptr);
  EXPECT_EQ(os2::getprotobyname("no-such-protocol"), nullptr);
}

// The fixed protocols are answered by name and alias alike, without the
// system's database; any other name is looked up there.
TEST(ProtocolNames, KnowTheFixedProtocolsByNameAndAliasAndAskTheSystemForOthers) {
  const struct {
    const char* asked;
    const char* name;
    const char* alias;
    int number;
  } fixed[] = {{"icmp", "icmp", "ICMP", 1},
               {"ICMP", "icmp", "ICMP", 1},
               {"tcp", "tcp", "TCP", 6},
               {"udp", "udp", "UDP", 17},
               {"ip", "ip", "IP", 0}};
  for (const auto& row : fixed) {
    SCOPED_TRACE(row.asked);
    const os2::protoent* entry = os2::getprotobyname(row.asked);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->p_name, row.name);
    ASSERT_NE(entry->p_aliases[0], nullptr);
    EXPECT_STREQ(entry->p_aliases[0], row.alias);
    // One alias and then the null that ends the list.
    EXPECT_EQ(entry->p_aliases[1], nullptr);
    EXPECT_EQ(entry->p_proto, row.number);
  }
  EXPECT_EQ(os2::getprotobyname("Icmp"), nullptr)
      << "names are matched exactly, as the database does";
  // SCTP is in every full protocols database but not among the fixed ones.
  ::protoent* system = ::getprotobyname("sctp");
  // Asks the system directly first, so a host without the entry skips instead of blaming the
  // layer.
  if (system == nullptr) GTEST_SKIP() << "this system's protocols database has no sctp";
  const os2::protoent* sctp = os2::getprotobyname("sctp");
  ASSERT_NE(sctp, nullptr);
  EXPECT_EQ(sctp->p_proto, 132);
}

// Looks up the name of a test host database that a private mount namespace
// shows at /etc/hosts. Exit 0 when the addresses come in the file's order,
// 1 when not (the order on stderr), 77 when the namespace cannot be had.
KARVO_CHILD(lookUpInPrivateHostsFile) {
  // Both ids are read before unshare, because inside a new user namespace they show as the
  // overflow id until the maps are written.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Root needs only a mount namespace. Other users must create a user namespace along with it to
  // gain the right to mount.
  if (uid == 0 ? unshare(CLONE_NEWNS) != 0 : unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
  if (uid != 0) {
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
    // this comes first. Each temporary stream is closed, and so flushed, at the end of its
    // statement.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps id 0 inside to the caller's id outside, for a range of one: user 1000 gives "0 1000 1".
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1\n";
  }
  // The whole tree is made private before the bind mount, so the replaced /etc/hosts does not
  // spread to the namespace the process came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(args.at(0).c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return 77;
  }
  const os2::hostent* host = os2::gethostbyname("karvo-several");
  if (host == nullptr) return 1;
  const std::vector<std::string> listed{"10.99.0.1", "127.0.0.5", "192.0.2.7"};
  std::size_t matching = 0;
  for (char** at = host->h_addr_list; *at != nullptr; ++at) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, *at, text, sizeof text);
    std::fprintf(stderr, "%s ", text);
    if (matching < listed.size() && listed[matching] == text) ++matching;
  }
  // Without "multi on" the database gives only the first line's address.
  return matching > 0 && host->h_addr_list[matching] == nullptr ? 0 : 1;
}

TEST(NameLookups, SeveralAddressesComeInTheHostDatabasesOrder) {
  // Not sorted: an address-selection sort would put the loopback one first.
  char path[] = "/tmp/karvo-hosts-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string hosts =
      "127.0.0.1 localhost\n10.99.0.1 karvo-several\n127.0.0.5 karvo-several\n"
      "192.0.2.7 karvo-several\n";
  ASSERT_EQ(write(fd, hosts.data(), hosts.size()), static_cast<ssize_t>(hosts.size()));
  close(fd);
  testing::internal::CaptureStderr();
  const int result =
      testing_support::ChildProcess::spawn("lookUpInPrivateHostsFile", {path}).wait(20000);
  const std::string order = testing::internal::GetCapturedStderr();
  // Removed before the result is judged, so a skip or a failed check leaves no file behind.
  unlink(path);
  if (result == 77)
    GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
  EXPECT_EQ(result, 0) << "addresses came as: " << order;
}

// Internet checksum of the 12-byte echo request.
USHORT checksum(const unsigned char* data, int length) {
  // Adds the data as big-endian 16-bit words, folds the carries back in and inverts. A sum of
  // 0x12345 folds to 0x2345 + 1 = 0x2346 and gives 0xDCB9. A last odd byte would be left out, so
  // the length must be even.
  ULONG sum = 0;
  for (int i = 0; i + 1 < length; i += 2) sum += static_cast<ULONG>(data[i] << 8 | data[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<USHORT>(~sum);
}

TEST(RawSocket, LoopbackAnswersAnEchoRequest) {
  // Protocol 1 is ICMP, which the layer's own table also lists.
  const int s = os2::socket(os2::kAfInet, os2::kSockRaw, 1);
  if (s < 0) GTEST_SKIP() << "raw sockets not permitted (needs root or CAP_NET_RAW)";
  // Derived from the process id so that the reply can be told from other ICMP traffic.
  const USHORT id = static_cast<USHORT>(getpid() ^ 0x5A5A);
  // Type 8 (echo request), code 0, a zero checksum, the identifier, sequence number 1 and four
  // bytes of payload.
  unsigned char request[12] = {
      8,   0,   0,   0,  static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0, 1,
      'k', 'a', 'r', 'v'};
  // Computed while bytes 2 and 3 are still zero, then stored high byte first, the order in which
  // the words were summed.
  const USHORT sum = checksum(request, 12);
  request[2] = static_cast<unsigned char>(sum >> 8);
  request[3] = static_cast<unsigned char>(sum);
  const os2::sockaddr_in loopback{os2::kAfInet, 0, htonl(INADDR_LOOPBACK), {}};
  ASSERT_EQ(os2::sendto(s, request, 12, 0, &loopback, 16), 12);
  bool answered = false;
  // On loopback a raw ICMP socket also receives the request itself and any other ICMP message, so
  // up to 20 datagrams are read until the reply turns up.
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    if (selectRead(s, 2000) != 1) break;
    unsigned char datagram[396];
    const int got = os2::recvfrom(s, datagram, sizeof datagram, 0, nullptr, nullptr);
    ASSERT_GT(got, 20);
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    const int headerLength = (datagram[0] & 0x0F) * 4;
    ASSERT_EQ(datagram[0] >> 4, 4) << "IPv4 header first";
    // The ICMP message starts after the IP header. Type 0 is an echo reply, its identifier sits at
    // offsets 4 and 5, and the length check keeps these reads within the bytes received.
    if (got >= headerLength + 8 && datagram[headerLength] == 0 &&
        (datagram[headerLength + 4] << 8 | datagram[headerLength + 5]) == id) {
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(os2::soclose(s), 0);
}

TEST(SendFault, FailsTheNextSendWithTheFaultsCode) {
  UdpSocket socket;
  ASSERT_GE(socket.fd(), 0);
  platform::failNext(platform::FaultSite::SocketSend, 1, 10000 + EHOSTUNREACH);
  EXPECT_EQ(os2::sendto(socket.fd(), "x", 1, 0, &socket.address(), 16), -1);
  EXPECT_EQ(os2::sock_errno(), 10000 + EHOSTUNREACH);
  // The fault was armed for one send, so the same call now goes through.
  EXPECT_EQ(os2::sendto(socket.fd(), "x", 1, 0, &socket.address(), 16), 1);
  platform::clearFaults();
}

}  // namespace
