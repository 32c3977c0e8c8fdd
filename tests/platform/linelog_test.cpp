// The line log under rotation: writers on two threads while the file is
// renamed away and reopened again and again; and a log that is a FIFO whose
// reader is missing or has stopped reading, which must never hold up a
// reopen or the last line of a stop.
#include "platform/linelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerWriter = 3000;
constexpr int kRotations = 30;

std::string readAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(LineLog, ReopenWhileTwoThreadsWriteSplitsAndLosesNoLine) {
  const fs::path dir = fs::temp_directory_path() / ("linelog-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "events.log";
  platform::LineLog log;
  ASSERT_EQ(log.open(path.string()), 0);

  auto writer = [&log](char name) {
    for (int i = 0; i < kLinesPerWriter; ++i) {
      // A line is 31 bytes with its line end, so it always fits and length is never cut short.
      char line[64];
      const int length =
          std::snprintf(line, sizeof line, "writer %c line %05d of the run\n", name, i);
      // One call per line: stdio locks the stream for a whole fwrite, so the two writers cannot
      // mix within a line. The stream is asked for anew each time rather than kept across a
      // reopen.
      std::fwrite(line, 1, static_cast<std::size_t>(length), log.stream());
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  for (int r = 0; r < kRotations; ++r) {
    // A rename does not disturb the open file: lines keep going to the renamed one until reopen
    // creates a new file under the old name.
    fs::rename(path, dir / ("events.log." + std::to_string(r)));
    ASSERT_EQ(log.reopen(), 0);
  }
  // Both writers must be done before the log is closed, since they still use its stream.
  a.join();
  b.join();
  log.close();

  // regex_match compares the entire line, so a fragment or two lines run together do not pass.
  const std::regex whole("writer [ab] line [0-9]{5} of the run");
  int lines = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string text = readAll(entry.path());
    // getline returns a last line without its line end just like a whole one, so a cut at the end
    // of a file needs its own check.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << entry.path() << " ends in a cut line";
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line); ++lines) {
      EXPECT_TRUE(std::regex_match(line, whole))
          << "a split line in " << entry.path() << ": " << line;
    }
  }
  EXPECT_EQ(lines, 2 * kLinesPerWriter) << "lines were lost or doubled";
  fs::remove_all(dir);
}

TEST(LineLog, ReopenOfAPathThatCannotBeOpenedKeepsTheOldFile) {
  const fs::path dir = fs::temp_directory_path() / ("linelog-keep-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  platform::LineLog log;
  ASSERT_EQ(log.open((dir / "sub" / "events.log").string()), 0);
  // Moving the folder leaves the path without a parent, so even creating a new file there fails
  // with ENOENT. The open file moves along and stays writable.
  fs::rename(dir / "sub", dir / "moved");
  EXPECT_EQ(log.reopen(), ENOENT);
  std::fputs("still written\n", log.stream());
  log.close();
  EXPECT_EQ(readAll(dir / "moved" / "events.log"), "still written\n");
  fs::remove_all(dir);
}

// A folder with a FIFO in it, the FIFO's reader end (not reading until
// told), and a log open on the FIFO.
class FifoLog : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("linelog-fifo-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
    // Opened before the log, because opening a FIFO for writing without blocking fails while it
    // has no reader. O_NONBLOCK lets this open succeed without a writer and lets drain() stop at
    // an empty pipe.
    reader_ = ::open(path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    // A small pipe fills quickly. The call returns the size that was set, hence the check for more
    // than 0.
    ASSERT_GT(::fcntl(reader_, F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(log_.open(path()), 0);
  }
  void TearDown() override {
    if (reader_ >= 0) ::close(reader_);
    log_.close();
    fs::remove_all(dir_);
  }

  std::string path() const { return (dir_ / "events.log").string(); }

  // Fills the pipe to its last byte, so that the next write blocks.
  void fill() const {
    // A separate writer that does not block: a full pipe makes its write fail, which ends the loop
    // below.
    const int writer = ::open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string filler(256, '#');
    // Small writes to a pipe go in whole or not at all, so 256 bytes are refused while a few are
    // still free; single bytes then fill that rest. An empty pipe of 4096 bytes takes 16 pieces.
    for (std::size_t size : {filler.size(), std::size_t{1}}) {
      for (int round = 0; round < 1 << 14 && ::write(writer, filler.data(), size) > 0; ++round) {
      }
    }
    ::close(writer);
  }

  std::string drain() const {
    std::string text;
    char buffer[4096];
    // Ends when the pipe is empty or has no writer left. A write that was blocked may add more
    // after that, so one call need not get everything.
    for (ssize_t got; (got = ::read(reader_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }

  fs::path dir_;
  int reader_ = -1;
  platform::LineLog log_;
};

// True when thread `tid` of this process is inside a write, within 5 s.
bool blockedInWrite(pid_t tid) {
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int look = 0; look < 500; ++look) {
    // The file begins with the number of the system call the thread is blocked in, or with the
    // word "running", which does not parse as SYS_write's number.
    long call = -1;
    std::ifstream(file) >> call;
    if (call == SYS_write) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(FifoLog, ReopenDoesNotWaitForAWriteStuckInTheOldFile) {
  fill();
  std::atomic<pid_t> writerTid{0};
  std::thread stuck([&] {
    writerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::fputs("the stuck line\n", log_.stream());
  });
  while (writerTid.load() == 0) std::this_thread::yield();
  // Makes sure the writer really is stuck; otherwise the reopen would have nothing to wait for and
  // the test would prove nothing.
  ASSERT_TRUE(blockedInWrite(writerTid.load())) << "the write did not block";

  // Frees the name, so reopen creates an ordinary file there while the stuck write still holds the
  // FIFO.
  fs::rename(path(), dir_ / "events.log.1");
  auto reopened = std::async(std::launch::async, [this] { return log_.reopen(); });
  // Kept in a variable and checked only after the join: leaving the test earlier would destroy a
  // running std::thread, which ends the program.
  const bool returned = reopened.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  std::string fifo = drain();  // lets the stuck write finish, also after a failure
  stuck.join();
  ASSERT_TRUE(returned) << "reopen waited for the stuck write";
  EXPECT_EQ(reopened.get(), 0);
  std::fputs("the next line\n", log_.stream());

  // The stuck write may have finished after the first drain had already found the pipe empty;
  // since the join its bytes are all there.
  fifo += drain();
  EXPECT_EQ(fifo.substr(fifo.find_first_not_of('#')), "the stuck line\n")
      << "the stuck write ends in the old file";
  EXPECT_EQ(readAll(path()), "the next line\n");
}

TEST_F(FifoLog, ReopenOntoAFifoThatNobodyReadsFailsAtOnceAndKeepsTheOldFile) {
  const fs::path moved = dir_ / "events.log.1";
  fs::rename(path(), moved);
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);  // no reader
  // Runs on another thread so that a reopen that blocks is noticed. It must be freed before FAIL,
  // as the future's destructor waits for it.
  auto reopened = std::async(std::launch::async, [this] { return log_.reopen(); });
  if (reopened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ::close(::open(path().c_str(), O_RDONLY | O_NONBLOCK));  // frees the waiting open
    FAIL() << "reopen waited for a reader";
  }
  EXPECT_EQ(reopened.get(), ENXIO);
  // The reader's end follows the FIFO through the rename, so it still receives what the kept
  // stream writes.
  std::fputs("still the old fifo\n", log_.stream());
  EXPECT_EQ(drain(), "still the old fifo\n");
}

TEST_F(FifoLog, AFullPipeDoesNotAcceptTheNextLineButADrainedOneDoes) {
  fill();
  // Waits up to 50 ms for room; nothing reads in the meantime, so the answer must be no.
  EXPECT_FALSE(log_.acceptsWithin(50));
  drain();
  EXPECT_TRUE(log_.acceptsWithin(0));
}

TEST(LineLog, OpenOfAFifoThatNobodyReadsFailsAtOnce) {
  const fs::path dir = fs::temp_directory_path() / ("linelog-nofifo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "events.log").c_str(), 0600), 0);
  platform::LineLog log;
  auto opened =
      std::async(std::launch::async, [&] { return log.open((dir / "events.log").string()); });
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ::close(::open((dir / "events.log").c_str(), O_RDONLY | O_NONBLOCK));
    FAIL() << "open waited for a reader";
  }
  // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader, here passed on
  // as the result.
  EXPECT_EQ(opened.get(), ENXIO);
  fs::remove_all(dir);
}

}  // namespace
