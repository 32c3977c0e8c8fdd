// Guarded opens as root in a folder of another user: links planted there and
// files the user could not write are refused, what is created belongs to
// the user, and a later reopen keeps those rules without any privilege.
// Also the host list's reader: a FIFO is opened without waiting for its
// writer, and a read waits for it instead.
#include "platform/fileaccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "named_rows.h"
#include "platform/linelog.h"
#include "platform/rawsocket.h"

namespace {

namespace fs = std::filesystem;
// Serves as user and group id alike. The tests also expect the account with this id to be named
// "nobody".
constexpr uid_t kNobody = 65534;
// The content of the target file; a write that got through a link would change it.
const std::string kSecret = "root's own line\n";

std::string readAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs f on a thread of its own: a guarded open changes the identity of
// the thread that makes it, and the test's own thread must keep root's.
template <class F>
auto onOwnThread(F f) {
  // The async policy forces a new thread, where a deferred call would run on the caller's. get()
  // waits for the end and hands back the result of f.
  return std::async(std::launch::async, f).get();
}

// A root-owned folder holding "target", a file only root may write, and
// "user", a folder that belongs to nobody.
class GuardedOpen : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    root_ = fs::temp_directory_path() / ("guarded-" + std::to_string(::getpid()));
    // Creates root_ on the way, as the parent of "user".
    fs::create_directories(user());
    // Others may pass through root_ but not list it. Without that right the folder's owner could
    // not reach "user" at all, and the opens would fail for the wrong reason.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec);
    writeFile(target(), kSecret);
    // Mode 0600: the folder's owner can neither read nor write the target.
    fs::permissions(target(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(::chown(user().c_str(), kNobody, kNobody), 0);
  }
  void TearDown() override {
    // After a skip in SetUp the path is still empty and nothing was created.
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path user() const { return root_ / "user"; }
  fs::path target() const { return root_ / "target"; }
  static void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path root_;
};

using testing_support::PrintTo;  // rows print as their names

// One open that must fail. plant prepares "karvo.file" in the user's folder, forReading picks
// openTextInput instead of the line log, error is the expected errno value, and symbolicLink is
// what explainOpenFailure must report.
struct Refusal {
  std::string name;
  std::function<void(const fs::path& user, const fs::path& target)> plant;
  bool forReading;
  int error;
  bool symbolicLink;
};

// GuardedOpen is already a Test, so the parameter is added through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RefusedOpen : public GuardedOpen, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedOpen, LeavesTheFileItWouldReachUntouchedAndSaysWhy) {
  const Refusal& row = GetParam();
  // Runs on the test's own thread, still as root, so it can plant whatever the row needs.
  row.plant(user(), target());
  const std::string path = (user() / "karvo.file").string();
  const int error = onOwnThread([&] {
    if (row.forReading) {
      std::FILE* const file = platform::openTextInput(path, true);
      // errno belongs to the thread, so it has to be read here and carried out as the result.
      if (file == nullptr) return errno;
      std::fclose(file);
      return 0;
    }
    platform::LineLog log;
    const int opened = log.open(path, true);
    // Writes only if the open was let through, so that the comparison with kSecret can catch a
    // line that reached the root file.
    if (opened == 0) std::fputs("a planted line\n", log.stream());
    return opened;
  });
  EXPECT_EQ(error, row.error) << "the open was not refused as it should be";
  EXPECT_EQ(readAll(target()), kSecret);
  const platform::OpenRefusal why =
      onOwnThread([&] { return platform::explainOpenFailure(path, true, error); });
  EXPECT_EQ(why.symbolicLink, row.symbolicLink);
  // The rights come from the folder's owner, not the file's: in the last row the file itself
  // belongs to root, and the answer is still "nobody".
  EXPECT_EQ(why.owner, "nobody") << "the owner whose rights were used";
}

INSTANTIATE_TEST_SUITE_P(AsRoot, RefusedOpen,
                         testing::Values(Refusal{"LogThroughALinkToARootFile",
                                                 [](const fs::path& user, const fs::path& target) {
                                                   fs::create_symlink(target, user / "karvo.file");
                                                 },
                                                 false, ELOOP, true},
                                         Refusal{"HostListThroughALinkToARootOnlyFile",
                                                 [](const fs::path& user, const fs::path& target) {
                                                   // The target is closed to the owner too, but ELOOP
                                                   // and not EACCES is expected: the link itself is
                                                   // refused, before the rights of the file behind it
                                                   // matter.
                                                   fs::create_symlink(target, user / "karvo.file");
                                                 },
                                                 true, ELOOP, true},
                                         Refusal{"LogThatOnlyRootMayWrite",
                                                 [](const fs::path& user, const fs::path&) {
                                                   // Made by root inside the other user's folder and
                                                   // then set to 0604: the owner of the folder may read
                                                   // it but not write it, so the open fails with EACCES
                                                   // and no link is involved.
                                                   std::ofstream(user / "karvo.file") << "";
                                                   fs::permissions(user / "karvo.file",
                                                                   fs::perms::owner_read |
                                                                       fs::perms::owner_write |
                                                                       fs::perms::others_read);
                                                 },
                                                 false, EACCES, false}),
                         [](const testing::TestParamInfo<Refusal>& row) { return row.param.name; });

TEST_F(GuardedOpen, ALogItCreatesBelongsToTheFoldersOwner) {
  const fs::path path = user() / "karvo.log";
  EXPECT_EQ(onOwnThread([&] {
              platform::LineLog log;
              return log.open(path.string(), true);
            }),
            0);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The process runs as root, so a log created with its own identity would show 0 here.
  EXPECT_EQ(status.st_uid, kNobody);
}

TEST_F(GuardedOpen, OutsideAGuardedOpenALinkIsFollowedAsBefore) {
  fs::create_symlink(target(), user() / "karvo.log");
  platform::LineLog log;
  // Without the second argument the open is not guarded. It needs no thread of its own and follows
  // the link with root's rights.
  EXPECT_EQ(log.open((user() / "karvo.log").string()), 0);
}

// As after SIGHUP: the thread has dropped every privilege, and acts as the
// folder's owner still.
TEST_F(GuardedOpen, AReopenWithoutPrivilegeStillActsAsTheOwnerAndRefusesALink) {
  const fs::path path = user() / "karvo.log";
  struct Reopens {
    // Neither 0 nor an errno value, so a reopen that was not reached fails the checks below.
    int first = -1;
    int afterLink = -1;
    int afterRemoval = -1;
  };
  const Reopens got = onOwnThread([&] {
    Reopens result;
    platform::LineLog log;
    // The guarded open has to come first, while the thread still has root's privileges to take on
    // the owner's identity.
    if (log.open(path.string(), true) != 0 || platform::dropPrivileges() != 0) return result;
    fs::rename(path, user() / "karvo.log.1");
    result.first = log.reopen();
    // The stream now writes to the log that the first reopen created. Renaming keeps that file
    // open and frees the name for the link.
    fs::rename(path, user() / "karvo.log.2");
    fs::create_symlink(target(), path);
    result.afterLink = log.reopen();
    // The refused reopen must have kept the old stream, so this line belongs in karvo.log.2 and
    // not in the link's target.
    std::fputs("a line\n", log.stream());
    return result;
  });
  EXPECT_EQ(got.first, 0) << "the owner may create the new log";
  EXPECT_EQ(got.afterLink, ELOOP);
  EXPECT_EQ(readAll(target()), kSecret);
  EXPECT_EQ(readAll(user() / "karvo.log.2"), "a line\n") << "writing stays with the old file";
}

class TextInput : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("textinput-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(TextInput, AFifoOpensAtOnceAndItsReadWaitsForTheWriter) {
  const fs::path fifo = dir_ / "hosts.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened on a second thread, so that an open that blocks can be noticed after five seconds.
  auto opened =
      std::async(std::launch::async, [&] { return platform::openTextInput(fifo, false); });
  // FAIL leaves the test, and the future's destructor then waits for its thread, so the stuck open
  // is freed first.
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // frees the waiting open
    FAIL() << "the open waited for a writer";
  }
  std::FILE* const file = opened.get();
  ASSERT_NE(file, nullptr);
  // Starts before there is a writer. A plain non-blocking read would see the end of the file at
  // once and return an empty text.
  auto read = std::async(std::launch::async, [file] {
    std::string text;
    // c is an int so that EOF stays distinct from the byte 0xFF. The loop ends when the writer
    // closes its end.
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
  });
  // Returns without waiting, as the open file already holds the reading end.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "127.0.0.1\n", 10), 10);
  ::close(writer);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(read.get(), "127.0.0.1\n") << "read as empty before the writer came";
  std::fclose(file);
}

TEST_F(TextInput, AFolderIsRefused) {
  // Cleared so that EISDIR can only come from this call.
  errno = 0;
  EXPECT_EQ(platform::openTextInput(dir_.string(), false), nullptr);
  // Linux lets a folder be opened for reading and fails only the read, so the refusal has to be
  // made at the open itself.
  EXPECT_EQ(errno, EISDIR);
}

}  // namespace
