/*
 * Runs the real monitor inside a network namespace and gives scenarios the tools to disturb it. A
 * process first calls enterPrivateNetwork, then loads nftables rules, and only then starts a
 * MonitorProcess, since a forked child inherits the namespace its parent is in. Scenarios follow
 * progress by polling the monitor's log, and inject ICMP messages through a raw socket. finishRun
 * ends a run and leaves its outcome in a file for the process that started the scenario.
 */
#include "monitor_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "karvo_process.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool writeProcFile(const char* path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.close();
  return !file.fail();
}

bool loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool done = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  // The flags read above are written back with IFF_UP added, so the others keep their values.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  done = done && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  ::close(s);
  return done;
}

// Counts occurrences that do not overlap: "aa" is found twice in "aaaa". The needle must not be
// empty, because the search advances by its length.
int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

void PrivateNetworkTest::SetUp() {
  const std::string why = privateNetworkUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(folder_.path().empty());
  // MonitorProcess executes dir/karvo, so the binary has to be in the folder before a scenario
  // starts.
  std::filesystem::copy_file(karvoBinary(), folder_.file("karvo"));
}

void PrivateNetworkTest::hostList(const std::string& content) const {
  writeFile(folder_.file("karvo.ini"), content);
}

std::string privateNetworkUnavailable() {
  if (std::system("command -v nft >/dev/null 2>&1") != 0) {
    return "nft not found: install the package nftables (scripts/ensure-tools does as root)";
  }
  // Try it in a throwaway process, so this one stays where it is.
  const pid_t probe = fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice. The probe table vanishes with the child's namespace.
  if (probe == 0) _exit(enterPrivateNetwork() && applyNftRules("table ip probe {}\n") ? 0 : 1);
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "cannot make a private network namespace with nftables (needs root or user "
           "namespaces)";
  }
  return "";
}

bool enterPrivateNetwork() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare(CLONE_NEWNET)");
      return false;
    }
  } else {
    // Both ids are read before unshare: in a new user namespace without a mapping they would read
    // as the overflow id. For uid 1000 the map line becomes "0 1000 1", which makes the caller
    // root inside.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      std::perror("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
      return false;
    }
    // The kernel refuses an unprivileged write to gid_map until setgroups is denied, so this comes
    // first.
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      std::fputs("cannot map the user namespace\n", stderr);
      return false;
    }
  }
  if (!loopbackUp()) {
    std::perror("loopback up");
    return false;
  }
  return true;
}

bool applyNftRules(const std::string& rules) {
  char path[] = "/tmp/karvo-nft-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // A short write counts as failure, so nft is not run on truncated rules.
  const bool written =
      ::write(fd, rules.data(), rules.size()) == static_cast<ssize_t>(rules.size());
  ::close(fd);
  const std::string command = std::string("nft -f ") + path;
  const bool applied = written && std::system(command.c_str()) == 0;
  ::unlink(path);
  return applied;
}

// The chains state no policy and so accept by default: until a rule is added, all traffic passes.
// The rule builders below name this table, so it must be loaded before or together with their
// rules.
const char* const kNftTables =
    "table ip karvo {\n"
    "  chain in { type filter hook input priority 0; }\n"
    "  chain out { type filter hook output priority 0; }\n"
    "}\n";

std::string silenceRule(const char* address) {
  return std::string("add rule ip karvo in ip daddr ") + address + " icmp type echo-request drop\n";
}

std::string failSendsRule(const char* address) {
  return std::string("add rule ip karvo out ip daddr ") + address +
         " icmp type echo-request drop\n";
}

MonitorProcess::MonitorProcess(const std::string& dir, const std::vector<std::string>& args) {
  int in[2];
  // Close-on-exec keeps the pipe's write end out of the monitor, which could otherwise never see
  // end of file on its stdin. The copy dup2 puts on descriptor 0 does not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    const int out = open((dir + "/karvo.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir + "/karvo.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Set in the child only, replacing any inherited value. Without print_suppressions=0 the leak
    // checker could list matched suppressions in karvo.err, which tests expect to be empty.
    setenv("LSAN_OPTIONS",
           "suppressions=" KARVO_SOURCE_DIR "/tests/e2e/lsan.supp:print_suppressions=0", 1);
    const std::string binary = dir + "/karvo";
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::perror("execv");  // lands in karvo.err, for the test's message
    _exit(127);
  }
  ::close(in[0]);
  stdin_ = in[1];
}

MonitorProcess::~MonitorProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Keeps the low 16 bits: pid 0x1234 and k 2 give 0x3402. Call it before pressEnterAndWait
// succeeds, as that resets pid_.
USHORT MonitorProcess::hostId(int k) const {
  return static_cast<USHORT>((static_cast<unsigned>(pid_) << 8) + static_cast<unsigned>(k));
}

int MonitorProcess::pressEnterAndWait(int limitMs, std::chrono::milliseconds& tookMs) {
  const auto pressed = Clock::now();
  [[maybe_unused]] const ssize_t written = ::write(stdin_, "\n", 1);
  const auto deadline = pressed + std::chrono::milliseconds(limitMs);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    // pid_ stays set on a timeout, so the destructor still kills and reaps the monitor; tookMs is
    // left untouched.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
  // The child is reaped and its pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  // Death by a signal is reported as in a shell: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int finishRun(const std::string& dir, MonitorProcess& monitor, int limitMs) {
  std::chrono::milliseconds took{0};
  const int code = monitor.pressEnterAndWait(limitMs, took);
  // The temporary stream closes at the end of this statement, so the result is on file before the
  // scenario returns. A timeout leaves "-1 0".
  std::ofstream(dir + "/result") << code << ' ' << took.count() << '\n';
  return 0;
}

bool waitForLog(const std::string& dir, const std::string& needle, int times, int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (Clock::now() < deadline) {
    // The whole log is read again each time, so `times` counts from its beginning, not from this
    // call.
    if (countOf(readFile(dir + "/karvo.log"), needle) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool sendIcmp(const char* source, const char* destination, BYTE type, USHORT id, USHORT seq,
              bool damageChecksum) {
  const int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, destination, &to.sin_addr);
  unsigned char message[12] = {type,
                               0,
                               0,
                               0,
                               static_cast<unsigned char>(id & 0xFF),
                               static_cast<unsigned char>(id >> 8),
                               static_cast<unsigned char>(seq & 0xFF),
                               static_cast<unsigned char>(seq >> 8)};
  // One's complement sum over 16-bit words, low byte first, with the checksum field still zero.
  // Type 0, id 0x3402 and seq 0 sum to 0x3402; the complement 0xCBFD is stored as FD CB. The two
  // folds add the carries back in.
  ULONG sum = 0;
  for (int i = 0; i < 12; i += 2) sum += static_cast<ULONG>(message[i] | message[i + 1] << 8);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum += sum >> 16;
  message[2] = static_cast<unsigned char>(~sum & 0xFF);
  message[3] = static_cast<unsigned char>((~sum >> 8) & 0xFF);
  if (damageChecksum) message[2] ^= 0x01;
  // The kernel writes the IP header, so binding is what sets the source address.
  const bool sent = bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    sendto(s, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(sizeof message);
  ::close(s);
  return sent;
}

}  // namespace e2e
