// The notifier with real hook programs (shell scripts and a recorder) and
// limits made short: what a program gets, how many run at once, the end of
// one that overstays, a full queue, the stop, and no zombie left behind.
#include "notifier.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/programs.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Files in the folder whose names start with prefix.
int filesStartingWith(const fs::path& folder, const std::string& prefix) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    count += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return count;
}

// The recorder's finished records.
std::vector<fs::path> records(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".rec") found.push_back(entry.path());
  }
  return found;
}

// True when this process has no child at all, not even one that ended and
// was never reaped.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether every process of the group is gone, the reaping of orphans by
// init included; waits for that up to 5 s.
bool processGroupGone(pid_t group) {
  for (int round = 0; round < 500; ++round) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

// Each test works in a fresh folder, which is also the programs' working
// folder, and reads back what the notifier said on stderr.
class NotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/karvo-notifier-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
    previous_ = fs::current_path();
    fs::current_path(folder_);
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    said_ += testing::internal::GetCapturedStderr();
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }

  // A shell script hook named name, made executable; returns its path.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path path = folder_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::string said() {
    said_ += testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return said_;
  }

  // Serves the notifier, waking as the monitor's main thread would, until
  // done() holds; at most limitMs. Also wakes every 20 ms, for conditions
  // that no descriptor announces (a file a program wrote).
  static bool serveUntil(Notifier& notifier, const std::function<bool()>& done, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(limitMs);
    for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < deadline; ++round) {
      notifier.serve();
      if (done()) return true;
      platform::AlsoWatch also = notifier.watch();
      if (also.timeoutMs < 0 || also.timeoutMs > 20) also.timeoutMs = 20;
      platform::waitForReadable(also.descriptors, also.count, also.timeoutMs);
    }
    return done();
  }

  fs::path folder_;
  fs::path previous_;
  std::string said_;
};

NotifierLimits shortLimits() {
  NotifierLimits limits;
  limits.runFor = milliseconds(300);
  limits.termGrace = milliseconds(300);
  limits.stopGrace = milliseconds(500);
  return limits;
}

std::map<std::string, std::string> recordOf(const std::string& text) {
  std::map<std::string, std::string> record;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find_first_of(" \t");
    if (line.rfind("fd ", 0) == 0) space = line.find(' ', 3);
    if (line.rfind("env ", 0) == 0) {
      const auto equals = line.find('=');
      record["env " + line.substr(4, equals - 4)] = line.substr(equals + 1);
    } else {
      record[line.substr(0, space)] = line.substr(line.find_first_not_of(" \t", space));
    }
  }
  return record;
}

TEST_F(NotifierTest, AProgramGetsOnlyItsVariablesNullInputOurStderrAndAGroupOfItsOwn) {
  Notifier notifier(HOOK_RECORDER, "/var/log/karvo.log", "/usr/bin:/bin");
  ASSERT_EQ(notifier.open(), 0);
  // A descriptor of ours without close-on-exec, as a socket opened by a
  // library might be.
  const int ours = ::dup(STDIN_FILENO);
  notifier.events().post(markEvent(HookEvent::Kind::start, 1046768400));
  ASSERT_TRUE(serveUntil(
      notifier, [&] { return records(folder_).size() == 1; }, 10000));
  notifier.finish();
  ::close(ours);

  const fs::path recordFile = records(folder_).at(0);
  const auto record = recordOf(readAll(recordFile));
  int variables = 0;
  for (const auto& [name, value] : record) variables += name.rfind("env ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(variables, 10) << readAll(recordFile);
  EXPECT_EQ(record.at("env PATH"), "/usr/bin:/bin");
  EXPECT_EQ(record.at("env KARVO_EVENT"), "start");
  EXPECT_EQ(record.at("fd 0"), "/dev/null");
  EXPECT_EQ(record.at("fd 1"), fs::read_symlink("/proc/self/fd/2").string())
      << "its output goes to our stderr";
  EXPECT_EQ(record.at("fd 2"), fs::read_symlink("/proc/self/fd/2").string());
  EXPECT_EQ(countOf(readAll(recordFile), "\nfd "), 3) << "it got a descriptor of ours";
  EXPECT_EQ(record.at("SigBlk:"), "0000000000000000");
  EXPECT_EQ(record.at("group-leader"), "yes");
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(said(), "");
}

// A program that waits for the test's word: four start, the rest wait for a
// free place, and all run in the end.
TEST_F(NotifierTest, AtMostFourRunAtOnceAndTheRestWaitTheirTurn) {
  const std::string hook = script("hook",
                                  "touch started.$$\n"
                                  "i=0\n"
                                  "while [ ! -e release ] && [ $i -lt 600 ]; do\n"
                                  "  sleep 0.05; i=$((i+1))\n"
                                  "done\n"
                                  "touch ended.$$");
  Notifier notifier(hook, "karvo.log", std::getenv("PATH"));
  ASSERT_EQ(notifier.open(), 0);
  for (int i = 0; i < 10; ++i) notifier.events().post(markEvent(HookEvent::Kind::start, i));
  ASSERT_TRUE(serveUntil(
      notifier, [&] { return filesStartingWith(folder_, "started.") == 4; }, 10000));
  // Long enough for a fifth to have started, were one allowed to.
  serveUntil(
      notifier, [] { return false; }, 300);
  EXPECT_EQ(filesStartingWith(folder_, "started."), 4);
  std::ofstream(folder_ / "release").close();
  EXPECT_TRUE(serveUntil(
      notifier, [&] { return filesStartingWith(folder_, "ended.") == 10; }, 20000));
  notifier.finish();
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(said(), "");
}

// With one place only, a program that ignores SIGTERM holds it until the
// kill: the next event's program runs after that.
TEST_F(NotifierTest, AProgramPastItsLimitIsTerminatedThenKilledAndTheNextEventsRun) {
  const std::string hook = script("hook",
                                  "if [ \"$KARVO_EVENT\" = start ]; then\n"
                                  "  echo $$ > hung; trap '' TERM; sleep 60\n"
                                  "fi\n"
                                  "touch ran.$KARVO_EVENT");
  NotifierLimits limits = shortLimits();
  limits.running = 1;
  // Time enough for the shell to reach its trap even on a loaded machine.
  limits.runFor = milliseconds(2000);
  Notifier notifier(hook, "karvo.log", std::getenv("PATH"), limits);
  ASSERT_EQ(notifier.open(), 0);
  notifier.events().post(markEvent(HookEvent::Kind::start, 1));
  notifier.events().post(markEvent(HookEvent::Kind::stop, 2));
  ASSERT_TRUE(serveUntil(
      notifier, [&] { return fs::exists(folder_ / "ran.stop"); }, 20000));
  EXPECT_FALSE(fs::exists(folder_ / "ran.start")) << "the hung program was not ended";
  const std::string hung = readAll(folder_ / "hung");
  ASSERT_FALSE(hung.empty()) << "the program was ended before it could hang";
  EXPECT_TRUE(processGroupGone(std::stoi(hung))) << "its sleep outlived it";
  notifier.finish();
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(said(), "karvo: hook " + hook + " for a start event still runs after 2 s: ending it\n");
}

// The workers' side of a flood: a thousand posts while the one program
// hangs; every post returns at once, what does not fit is counted, and that
// is said once when it happens and once, with the count, at the stop.
TEST_F(NotifierTest, AFloodOfEventsIsDroppedCountedAndSaidOnce) {
  const std::string hook = script("hook",
                                  "i=0\n"
                                  "while [ ! -e release ] && [ $i -lt 600 ]; do\n"
                                  "  sleep 0.05; i=$((i+1))\n"
                                  "done");
  NotifierLimits limits = shortLimits();
  limits.queued = 8;
  limits.running = 1;
  limits.stopGrace = milliseconds(10000);
  Notifier notifier(hook, "karvo.log", std::getenv("PATH"), limits);
  ASSERT_EQ(notifier.open(), 0);
  notifier.events().post(markEvent(HookEvent::Kind::start, 0));
  notifier.serve();  // the first program now holds the one place
  std::thread worker([&] {
    for (int i = 1; i <= 1000; ++i) notifier.events().post(markEvent(HookEvent::Kind::stop, i));
  });
  worker.join();
  EXPECT_EQ(notifier.events().dropped(), 1000u - 8u);
  for (int i = 0; i < 5; ++i) notifier.serve();
  EXPECT_EQ(countOf(said(), "falls behind"), 1);
  std::ofstream(folder_ / "release").close();
  notifier.finish();
  EXPECT_EQ(said(), "karvo: hook " + hook +
                        " falls behind: events dropped (the count follows at the stop)\n"
                        "karvo: 992 hook events dropped\n");
  EXPECT_TRUE(noChildLeft());
}

TEST_F(NotifierTest, AtTheStopRunningProgramsGetTheirGraceThenAreKilled) {
  const std::string hook = script("hook", "echo $$ >> pids; trap '' TERM; sleep 60");
  NotifierLimits limits = shortLimits();
  limits.runFor = milliseconds(60000);
  limits.running = 2;
  Notifier notifier(hook, "karvo.log", std::getenv("PATH"), limits);
  ASSERT_EQ(notifier.open(), 0);
  for (int i = 0; i < 3; ++i) notifier.events().post(markEvent(HookEvent::Kind::start, i));
  ASSERT_TRUE(serveUntil(
      notifier, [&] { return countOf(readAll(folder_ / "pids"), "\n") == 2; }, 10000));
  notifier.events().post(markEvent(HookEvent::Kind::stop, 3));
  notifier.finish();
  std::istringstream pids(readAll(folder_ / "pids"));
  for (pid_t pid = 0; pids >> pid;) EXPECT_TRUE(processGroupGone(pid)) << "pid " << pid;
  EXPECT_TRUE(noChildLeft());
  const std::string text = said();
  EXPECT_EQ(countOf(text, "still runs at the stop: killing it"), 2) << text;
  EXPECT_NE(text.find("karvo: 2 hook events dropped\n"), std::string::npos)
      << "the two events that never ran are not counted: " << text;
}

TEST_F(NotifierTest, AProgramThatFailsIsSaidAndOneThatCannotRunIsSaidOnce) {
  const std::string hook = script("hook", "exit 3");
  Notifier notifier(hook, "karvo.log", std::getenv("PATH"));
  ASSERT_EQ(notifier.open(), 0);
  notifier.events().post(markEvent(HookEvent::Kind::start, 0));
  ASSERT_TRUE(serveUntil(
      notifier, [&] { return said().find("status 3") != std::string::npos; }, 10000));
  fs::remove(hook);
  for (int i = 0; i < 3; ++i) notifier.events().post(markEvent(HookEvent::Kind::stop, i));
  notifier.finish();
  EXPECT_EQ(said(), "karvo: hook " + hook + " for a start event exited with status 3\n" +
                        "karvo: can't run hook " + hook + ": No such file or directory\n");
  EXPECT_TRUE(noChildLeft());
}

}  // namespace
