// Stopping the real karvo when a worker cannot be stopped: the log is a FIFO
// whose reader stalls, so one worker blocks in its log write while it holds
// the host's lock, and the other comes to wait for that lock. Enter must
// still end the process, in bounded time and without a signal, and nothing
// the blocked worker uses may be freed under it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "child.h"
#include "gtest/gtest.h"
#include "karvo_process.h"
#include "monitor_network.h"

namespace {

using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

// A file descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The system call each thread of pid is in, by thread, as /proc shows it.
std::string systemCallsOf(pid_t pid) {
  std::string calls;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::string number;
    std::ifstream(task.path() / "syscall") >> number;
    calls += task.path().filename().string() + ":" + number + " ";
  }
  return calls;
}

bool someThreadIn(pid_t pid, long call) {
  // Appended piecewise: g++ 12 at -O3 warns falsely (-Wrestrict) on ":" + s + " ".
  std::string needle(1, ':');
  needle += std::to_string(call);
  needle += ' ';
  return systemCallsOf(pid).find(needle) != std::string::npos;
}

// Polls until a thread of pid is in the system call `call`; false when none
// was within limitMs.
bool awaitThreadIn(pid_t pid, long call, int limitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!someThreadIn(pid, call)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

constexpr const char* kAppear = "     appear on";

// The last whole line of text, "" when there is none.
std::string lastLine(const std::string& text) {
  const std::size_t end = text.rfind('\n');
  if (end == std::string::npos) return "";
  const std::size_t before = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const std::size_t begin = before == std::string::npos ? 0 : before + 1;
  return text.substr(begin, end - begin);
}

// Reads the FIFO until what came last is a whole appear line, so that the
// host is up and the next line due is the sender's DISappear line; then
// returns what was read ("" after limitMs).
std::string readUntilAppearIsLast(int fifo, int limitMs) {
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (seen.empty() || seen.back() != '\n' || lastLine(seen).find(kAppear) == std::string::npos) {
    if (Clock::now() >= deadline) return "";
    char buffer[4096];
    const ssize_t got = ::read(fifo, buffer, sizeof buffer);
    if (got > 0) {
      seen.append(buffer, static_cast<std::size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return seen;
}

// Everything the FIFO still holds.
std::string drain(int fifo) {
  std::string rest;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fifo, buffer, sizeof buffer)) > 0;) {
    rest.append(buffer, static_cast<std::size_t>(got));
  }
  return rest;
}

constexpr char kFiller = '#';

// Fills the pipe to its last byte, so that the next write of any size blocks.
// Large pieces first; a piece is refused whole when it does not fit.
bool fill(int fifo) {
  const std::string piece(256, kFiller);
  for (std::size_t size : {piece.size(), std::size_t{1}}) {
    for (int round = 0; round < 1 << 17; ++round) {
      if (::write(fifo, piece.data(), size) < 0) {
        if (errno != EAGAIN) return false;
        break;
      }
    }
  }
  return true;
}

// What the console shows when one worker is stuck in the write and the other,
// waiting for the host's lock, is killed. The run's status is the last
// waitKill's: the receiver's.
struct StuckWorker {
  std::string name;
  std::string reports;  // regular expression of the whole of stderr
  int exitCode;
};

const std::string kKilling =
    " +0 +[0-9]+ +nlos2bas.cpp +\\( 116\\) NThreadBase::waitKill\\(ULONG\\)"
    "  P1 = ### killing thread ###\n";

StuckWorker senderStuck() {
  return {"sender",
          "0001:" + kKilling +
              "0002: +81 +170 +karvo.cpp +\\( 218\\) Karvo::done\\(\\)  P1 = psp->waitKill\\(\\)\n"
              "0003:" +
              kKilling,
          0};
}

StuckWorker receiverStuck() {
  return {"receiver",
          "0001:" + kKilling + "0002:" + kKilling +
              "0003: +81 +170 +karvo.cpp +\\( 226\\) Karvo::done\\(\\)  P1 = prp->waitKill\\(\\)\n"
              "0004: +81 +170 +karvo.cpp +\\( 570\\) main\\(int,char\\*\\*\\)"
              "  P1 = theKarvo.done\\(\\)\n",
          81};
}

// Every other echo request to 127.0.0.1 dropped: with interval 1 and
// timeout 1 the host goes and comes back every two seconds.
const char* const kFlapping =
    "table ip karvo {\n"
    "  chain in { type filter hook input priority 0;\n"
    "    ip daddr 127.0.0.1 icmp type echo-request numgen inc mod 2 == 0 drop; }\n"
    "}\n";

// One run, in a private network of its own with the host flapping: fills
// the log FIFO in dir so that the next line blocks, draws the other worker
// to the host's lock, and presses Enter. Leaves in dir/seen the log as read
// and in dir/result the exit code and the milliseconds from Enter to the
// end. 0, or the step that failed (said on stderr).
KARVO_CHILD(stuckWorkerRun) {
  if (args.size() != 1 || !e2e::enterPrivateNetwork()) return 10;
  if (!e2e::applyNftRules(kFlapping)) return 11;
  const std::string dir = args[0];
  const std::string path = dir + "/karvo.log";
  // Opened first, so that karvo's open for appending does not wait for a reader.
  const Fd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (reader.get() < 0 || ::fcntl(reader.get(), F_SETPIPE_SZ, 4096) <= 0) return 12;

  // With an appear line last, the next line due is the sender's DISappear.
  e2e::MonitorProcess monitor(dir, {"1", "1"});
  std::string log = readUntilAppearIsLast(reader.get(), 10000);
  if (log.empty()) {
    std::fputs("karvo wrote no appear line\n", stderr);
    return 13;
  }
  const Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (writer.get() < 0 || !fill(writer.get())) return 14;
  if (!awaitThreadIn(monitor.pid(), SYS_write, 10000)) {
    std::fprintf(stderr, "no thread blocked in the log write: %s\n",
                 systemCallsOf(monitor.pid()).c_str());
    return 15;
  }
  // A sound reply from the host whose lock the blocked worker holds: a
  // receiver not stuck itself comes to wait for that lock.
  if (!e2e::sendIcmp("127.0.0.1", "127.0.0.1", 0, monitor.hostId(1))) return 16;
  if (!awaitThreadIn(monitor.pid(), SYS_futex, 5000)) {
    std::fprintf(stderr, "no worker waited for the host's lock: %s\n",
                 systemCallsOf(monitor.pid()).c_str());
    return 17;
  }
  std::chrono::milliseconds took{0};
  const int code = monitor.pressEnterAndWait(20000, took);
  // Lines that came between the last read and the filling lie in front of
  // the filler.
  const std::string late = drain(reader.get());
  log += late.substr(0, late.find(kFiller));
  e2e::writeFile(dir + "/seen", log);
  e2e::writeFile(dir + "/result", std::to_string(code) + " " + std::to_string(took.count()) + "\n");
  return 0;
}

class KarvoStop : public e2e::PrivateNetworkTest {};

TEST_F(KarvoStop, WorkerStuckInALogWriteIsLeftAloneAndEnterStillEndsTheRun) {
  e2e::writeFile(folder_.file("karvo.ini"), "127.0.0.1\n");
  ASSERT_EQ(::mkfifo(folder_.file("karvo.log").c_str(), 0600), 0);
  ChildProcess run = ChildProcess::spawn("stuckWorkerRun", {folder_.path()});
  ASSERT_EQ(run.wait(90000), 0) << "the run did not get to its stop; karvo said: "
                                << e2e::readFile(folder_.file("karvo.err"));
  int code = -2;
  long took = -1;
  std::ifstream(folder_.file("result")) >> code >> took;
  const std::string err = e2e::readFile(folder_.file("karvo.err"));
  ASSERT_NE(code, -1) << "karvo did not end while its log write was blocked; it said: " << err;
  // The last line before the blocked write tells who wrote it: after an
  // appear line only the sender writes, after DISappear only the receiver.
  const StuckWorker stuck =
      lastLine(e2e::readFile(folder_.file("seen"))).find(kAppear) != std::string::npos
          ? senderStuck()
          : receiverStuck();
  EXPECT_EQ(code, stuck.exitCode) << "with the " << stuck.name << " stuck, karvo ended with "
                                  << code << " (128 + n for signal n); it said: " << err;
  EXPECT_LT(took, 15000);
  EXPECT_TRUE(std::regex_match(err, std::regex(stuck.reports)))
      << "with the " << stuck.name << " stuck, karvo said: " << err;
}

}  // namespace
