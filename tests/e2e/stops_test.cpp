// Stops that must always come: SIGTERM and SIGINT end the real karvo in
// order, exit 0, whatever it was doing. While it reads a host list whose
// writer stalls, or looks up names whose resolver never answers; after a
// SIGHUP that found a FIFO without reader or a log write that is stuck; when
// the log takes no stop line; and from the first moment main runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"
#include "named_rows.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using e2e::eventually;
using e2e::Fd;
using e2e::Running;

// The stop must come within a second; a limit of 5 s leaves room for a busy
// machine and is still far below the waits these cases used to hang in.
constexpr int kStopLimitMs = 5000;

// A folder with a copy of karvo in it.
class KarvoStops : public testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::rawSocketsPermitted()) GTEST_SKIP() << e2e::kNoRawSockets;
    ASSERT_FALSE(folder_.path().empty());
    fs::copy_file(e2e::karvoBinary(), binary());
  }

  std::string binary() const { return folder_.file("karvo"); }
  std::string file(const std::string& name) const { return folder_.file(name); }
  Running::Start service(std::vector<std::string> args) const {
    args.insert(args.begin(), {binary(), "--service"});
    return {args, folder_.path()};
  }

  // Starts karvo with args on a log that is a FIFO, read by the test until
  // the first appear line came; then the test's reader stops reading.
  // `wrapper` runs before karvo and execs it.
  void startOnFifoLog(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    e2e::writeFile(file("karvo.ini"), "127.0.0.1\n");
    ASSERT_EQ(::mkfifo(file("karvo.log").c_str(), 0600), 0);
    // Opened first, so that karvo finds a reader; small, so that it fills soon.
    reader_ =
        std::make_unique<Fd>(::open(file("karvo.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader_->get(), 0);
    ASSERT_GT(::fcntl(reader_->get(), F_SETPIPE_SZ, 4096), 0);
    Running::Start start = service(std::move(args));
    start.argv.insert(start.argv.begin(), wrapper.begin(), wrapper.end());
    karvo_ = std::make_unique<Running>(start);
    std::string seen;
    ASSERT_TRUE(eventually([&] {
      seen += e2e::drainFifo(reader_->get());
      return seen.find("appear on") != std::string::npos;
    })) << karvo_->err();
  }

  e2e::TempDir folder_;
  std::unique_ptr<Fd> reader_;
  std::unique_ptr<Running> karvo_;
};

// True when pid has a UDP socket connected to port 53, as the resolver
// makes for its query.
bool askingTheNameServer(pid_t pid) {
  const std::string sockets = e2e::readFile("/proc/" + std::to_string(pid) + "/net/udp");
  return sockets.find(":0035 01 ") != std::string::npos;
}

using testing_support::PrintTo;  // rows print as their names

struct StalledList {
  std::string name;
  bool writerWrites;  // a writer came and wrote a line, then stalled
};

class StopWhileReading : public KarvoStops, public testing::WithParamInterface<StalledList> {};

TEST_P(StopWhileReading, AStalledHostListFifoDoesNotHoldTheStop) {
  ASSERT_EQ(::mkfifo(file("karvo.ini").c_str(), 0600), 0);
  // Read and write ends at once: the test stands for a writer that stalls.
  const Fd writer(GetParam().writerWrites ? ::open(file("karvo.ini").c_str(), O_RDWR | O_CLOEXEC)
                                          : -1);
  if (GetParam().writerWrites) {
    ASSERT_GE(writer.get(), 0);
    ASSERT_EQ(::write(writer.get(), "127.0.0.1\n", 10), 10);
  }
  Running karvo(service({"1"}));
  // The log is opened just before the list is read.
  ASSERT_TRUE(eventually([&] { return fs::exists(file("karvo.log")); })) << karvo.err();
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(kStopLimitMs), 0) << karvo.err();
  EXPECT_EQ(karvo.err(), "");
  EXPECT_EQ(e2e::readFile(file("karvo.log")), "") << "nothing was watched";
}

INSTANTIATE_TEST_SUITE_P(Karvo, StopWhileReading,
                         testing::Values(StalledList{"NoWriterYet", false},
                                         StalledList{"WriterStalledAfterALine", true}),
                         [](const testing::TestParamInfo<StalledList>& row) {
                           return row.param.name;
                         });

// A name server that never answers, in a network and mount namespace of the
// test's own: its resolv.conf names loopback, where every query is dropped.
TEST_F(KarvoStops, NamesWaitingForAResolverThatNeverAnswersDoNotHoldTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network and a mount namespace";
  e2e::writeFile(file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:10 attempts:3\n");
  e2e::writeFile(file("karvo.ini"),
                 "silent-one.example\nsilent-two.example\nsilent-three.example\n127.0.0.1\n");
  // exec keeps karvo's pid: the signal goes to karvo itself.
  Running karvo({{"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
                  "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf || exit 125\n"
                  "nft -f - <<'EOF' || exit 125\n"
                  "table inet quiet {\n"
                  "  chain in {\n"
                  "    type filter hook input priority 0\n"
                  "    udp dport 53 drop\n"
                  "    tcp dport 53 drop\n"
                  "  }\n"
                  "}\n"
                  "EOF\n"
                  "shift; exec \"$@\"",
                  "sh", file("resolv.conf"), binary(), "--service", "1"},
                 folder_.path()});
  ASSERT_TRUE(eventually([&] { return fs::exists(file("karvo.log")) || !karvo.alive(); }))
      << karvo.err();
  ASSERT_TRUE(karvo.alive()) << "karvo or its namespace did not start: " << karvo.err();
  // The first query is out (its socket to port 53 shows) and gets lost.
  ASSERT_TRUE(eventually([&] { return askingTheNameServer(karvo.pid()); })) << karvo.err();
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(kStopLimitMs), 0) << karvo.err();
  EXPECT_EQ(karvo.err(), "") << "no lookup had ended";
  EXPECT_EQ(e2e::readFile(file("karvo.log")), "");
}

TEST_F(KarvoStops, SighupOntoAFifoWithoutReaderDoesNotHoldTheStop) {
  e2e::writeFile(file("karvo.ini"), "127.0.0.1\n");
  Running karvo(service({"1"}));
  ASSERT_TRUE(eventually([&] { return e2e::contains(file("karvo.log"), "appear on"); }))
      << karvo.err();
  fs::rename(file("karvo.log"), file("karvo.log.1"));
  ASSERT_EQ(::mkfifo(file("karvo.log").c_str(), 0600), 0);
  karvo.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return karvo.err().find("reopen") != std::string::npos; }))
      << "no word of the reopen: " << karvo.err();
  karvo.signal(SIGTERM);
  const int code = karvo.exitCode(kStopLimitMs);
  if (code == -1) ::close(::open(file("karvo.log").c_str(), O_RDONLY | O_NONBLOCK));
  EXPECT_EQ(code, 0) << karvo.err();
  EXPECT_NE(karvo.err().find("Can't reopen the log: No such device or address\nkarvo: tried " +
                             file("karvo.log") + ": a FIFO that no process reads\n"),
            std::string::npos)
      << karvo.err();
  const auto kept = e2e::lines(e2e::readFile(file("karvo.log.1")));
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(std::regex_match(kept.back(), e2e::kStopLine)) << "writing stays with the old log";
}

// The log is a FIFO whose reader stops reading, and then the host stops
// answering (a rule in karvo's own network namespace drops the requests):
// the worker that writes the DISappear line blocks in its write, holding the
// log. SIGHUP must not come to wait behind it.
TEST_F(KarvoStops, SighupWhileALogWriteIsStuckDoesNotHoldTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  startOnFifoLog({"1", "1"}, {"unshare", "--net", "sh", "-c",
                              "ip link set lo up || exit 125\nexec \"$@\"", "sh"});
  Running& karvo = *karvo_;
  ASSERT_TRUE(e2e::fillFifo(file("karvo.log")));
  const e2e::Outcome silenced = e2e::runProcess(
      {{"nsenter", "--target", std::to_string(karvo.pid()), "--net", "nft", "-f", "-"},
       "",
       "",
       "table ip quiet {\n  chain out {\n    type filter hook output priority 0\n"
       "    icmp type echo-request drop\n  }\n}\n"});
  ASSERT_EQ(silenced.exitCode, 0) << silenced.err;
  ASSERT_TRUE(eventually([&] { return e2e::someThreadIn(karvo.pid(), SYS_write); }))
      << "no worker blocked in its log write";
  karvo.signal(SIGHUP);
  karvo.signal(SIGTERM);
  // A worker stuck in a write is reported and left alone; the stop gives
  // each worker its limit, so it may take some seconds, but it must end.
  const int code = karvo.exitCode(30000);
  e2e::drainFifo(reader_->get());  // frees a karvo that hangs, so the test can end
  EXPECT_NE(code, -1) << "karvo did not end; it said: " << karvo.err();
  EXPECT_LT(code, 128) << "ended by a signal; it said: " << karvo.err();
}

// One appear line, then nothing to log for a minute: the FIFO is full when
// the stop comes, so the stop line cannot go anywhere.
TEST_F(KarvoStops, ALogThatTakesNoStopLineDoesNotHoldTheStop) {
  startOnFifoLog({"1", "60"});
  Running& karvo = *karvo_;
  ASSERT_TRUE(e2e::fillFifo(file("karvo.log")));
  karvo.signal(SIGTERM);
  const int code = karvo.exitCode(kStopLimitMs);
  e2e::drainFifo(reader_->get());
  EXPECT_EQ(code, 0) << karvo.err();
  EXPECT_NE(karvo.err().find("karvo: " + file("karvo.log") +
                             " takes no more lines: the stop line is not written\n"),
            std::string::npos)
      << karvo.err();
}

// SIGPIPE is ignored right after the stop signals are held, in main's first
// lines: once /proc shows it ignored, main runs, and any stop from then on
// must be an orderly one. Each run waits a little longer after that point,
// so that the stop lands in every phase of the start.
bool mainHasBegun(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) {
      const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
      return (ignored & (1ull << (SIGPIPE - 1))) != 0;
    }
  }
  return false;
}

TEST_F(KarvoStops, AStopInTheFirstMillisecondsOfMainIsAnOrderlyOne) {
  e2e::writeFile(file("karvo.ini"), "127.0.0.1\n");
  constexpr int kRuns = 24;
  for (int run = 0; run < kRuns; ++run) {
    fs::remove(file("karvo.log"));
    Running karvo(service({"1"}));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!mainHasBegun(karvo.pid()) && karvo.alive() && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(run * 250));
    karvo.signal(run % 2 == 0 ? SIGTERM : SIGINT);
    const int code = karvo.exitCode(kStopLimitMs);
    ASSERT_EQ(code, 0) << "run " << run << ", stopped " << run * 250
                       << " us after main began, ended with " << code
                       << " (128 + n for signal n); it said: " << karvo.err();
    const auto log = e2e::lines(e2e::readFile(file("karvo.log")));
    if (!log.empty()) {
      EXPECT_TRUE(std::regex_match(log.front(), e2e::kStartLine)) << log.front();
      EXPECT_TRUE(std::regex_match(log.back(), e2e::kStopLine))
          << "run " << run << ": a started run ends with its stop line";
    }
  }
}

}  // namespace
