// Stopping the real karvo when a worker cannot be stopped: the log is a FIFO
// whose reader stalls, so the sender blocks in its write while it holds the
// host's lock, and a reply for that host makes the receiver wait for the
// lock. Enter must still end the process, in bounded time and without a
// signal, and nothing the blocked sender uses may be freed under it.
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

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "monitor_network.h"

namespace {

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
  const std::string calls = systemCallsOf(pid);
  return calls.find(":" + std::to_string(call) + " ") != std::string::npos;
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

// Reads what the FIFO holds until `needle` was among it; false after limitMs.
bool readUntil(int fifo, const std::string& needle, int limitMs) {
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (seen.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    char buffer[4096];
    const ssize_t got = ::read(fifo, buffer, sizeof buffer);
    if (got > 0) {
      seen.append(buffer, static_cast<std::size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

// Fills the pipe to its last byte, so that the next write of any size blocks.
// Large pieces first; a piece is refused whole when it does not fit.
bool fill(int fifo) {
  const std::string piece(256, '#');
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

class KarvoStop : public testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::rawSocketsPermitted()) {
      GTEST_SKIP() << "raw ICMP sockets not permitted: run as root or give the test "
                      "binary cap_net_raw";
    }
    ASSERT_FALSE(folder_.path().empty());
    std::filesystem::copy_file(e2e::karvoBinary(), folder_.file("karvo"));
  }

  e2e::TempDir folder_;
};

TEST_F(KarvoStop, WorkerStuckInALogWriteIsLeftAloneAndEnterStillEndsTheRun) {
  e2e::writeFile(folder_.file("karvo.ini"), "127.0.0.1\n");
  ASSERT_EQ(::mkfifo(folder_.file("karvo.log").c_str(), 0600), 0);
  // Opened first, so that karvo's open for appending does not wait for a reader.
  const Fd reader(::open(folder_.file("karvo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);

  // Interval 1, timeout 1: the host goes and comes back in every sweep, so
  // the line after its first appear line is the sender's DISappear line.
  e2e::MonitorProcess monitor(folder_.path(), {"1", "1"});
  ASSERT_TRUE(readUntil(reader.get(), "appear on", 10000)) << "karvo wrote no appear line";
  const Fd writer(::open(folder_.file("karvo.log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0);
  ASSERT_TRUE(fill(writer.get()));
  ASSERT_TRUE(awaitThreadIn(monitor.pid(), SYS_write, 10000))
      << "no thread blocked in the log write: " << systemCallsOf(monitor.pid());
  // A reply for the host whose lock the blocked sender holds.
  ASSERT_TRUE(e2e::sendIcmp("127.0.0.1", "127.0.0.1", 0, monitor.hostId(1)));
  ASSERT_TRUE(awaitThreadIn(monitor.pid(), SYS_futex, 5000))
      << "the receiver did not wait for the host's lock: " << systemCallsOf(monitor.pid());

  std::chrono::milliseconds took{0};
  const int code = monitor.pressEnterAndWait(20000, took);
  const std::string err = e2e::readFile(folder_.file("karvo.err"));
  // The sender's limit and failed kill, then the receiver's limit and kill;
  // the run's status is the receiver's, whose kill succeeded.
  ASSERT_NE(code, -1) << "karvo did not end while its log write was blocked; it said: " << err;
  EXPECT_EQ(code, 0) << "karvo ended by signal " << code - 128 << " or failed; it said: " << err;
  EXPECT_LT(took.count(), 15000);
  const std::string killing =
      " +0 +[0-9]+ +nlos2bas.cpp +\\( 116\\) NThreadBase::waitKill\\(ULONG\\)"
      "  P1 = ### killing thread ###\n";
  const std::regex reports("0001:" + killing +
                           "0002: +81 +170 +karvo.cpp +\\( 218\\) Karvo::done\\(\\)"
                           "  P1 = psp->waitKill\\(\\)\n"
                           "0003:" +
                           killing);
  EXPECT_TRUE(std::regex_match(err, reports)) << err;
}

}  // namespace
