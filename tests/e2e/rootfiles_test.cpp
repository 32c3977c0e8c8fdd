// The real karvo run as root (sudo karvo) in the folder of another user, who
// plants links and files there: karvo must never read, write or create
// through them anything that user could not, at start and after SIGHUP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "log_lines.h"
#include "named_rows.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kUser = 65534;
const std::string kRootScript = "#!/bin/sh\necho root's own script\n";

// A root folder that others may pass through, holding "secret" (root's
// alone, with a root script in it) and "user" (the other user's folder,
// with a copy of karvo and its host list, as after a build in one's home).
class RootInAUsersFolder : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run karvo as root in another's folder";
    if (!e2e::rawSocketsPermitted()) GTEST_SKIP() << e2e::kNoRawSockets;
    ASSERT_FALSE(top_.path().empty());
    fs::permissions(top_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directories(secret());
    fs::create_directories(user());
    e2e::writeFile(script(), kRootScript);
    fs::permissions(script(), fs::perms::owner_all);
    fs::copy_file(e2e::karvoBinary(), user() + "/karvo");
    e2e::writeFile(user() + "/karvo.ini", "127.0.0.1\n");
    for (const std::string& path : {user(), user() + "/karvo", user() + "/karvo.ini"}) {
      ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0) << path;
    }
  }

  std::string secret() const { return top_.file("secret"); }
  std::string script() const { return secret() + "/job.sh"; }
  std::string user() const { return top_.file("user"); }
  std::string inUser(const std::string& name) const { return user() + "/" + name; }

  e2e::TempDir top_;
};

using testing_support::PrintTo;  // rows print as their names

struct Planted {
  std::string name;
  std::function<void(const std::string& user, const std::string& rootScript)> plant;
  int exitCode;
  std::string what;   // "KARVO.INI" or "KARVO.LOG"
  std::string file;   // karvo.ini or karvo.log
  std::string error;  // the errno's text
  std::string why;    // the end of the "tried" line
};

class RootRun : public RootInAUsersFolder, public testing::WithParamInterface<Planted> {};

const std::string kLinkRefused = ": a symbolic link, which karvo does not follow when run as root";

TEST_P(RootRun, RefusesWhatTheUserPlantedAndTouchesNothingOfRoots) {
  const Planted& row = GetParam();
  row.plant(user(), script());
  const e2e::Outcome outcome = e2e::runProcess({{inUser("karvo"), "1"}, user(), "", "\n"});
  EXPECT_EQ(outcome.exitCode, row.exitCode) << outcome.err;
  EXPECT_EQ(outcome.err, "Can't open " + row.what + ": " + row.error + "\nkarvo: tried " +
                             inUser(row.file) + row.why + "\n");
  EXPECT_EQ(e2e::readFile(script()), kRootScript) << "root's script was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Karvo, RootRun,
    testing::Values(Planted{"LogLinkedToARootScript",
                            [](const std::string& user, const std::string& rootScript) {
                              fs::create_symlink(rootScript, user + "/karvo.log");
                            },
                            ELOOP, "KARVO.LOG", "karvo.log", "Too many levels of symbolic links",
                            kLinkRefused},
                    // Each line that does not resolve would be shown on the console.
                    Planted{"HostListLinkedToARootOnlyFile",
                            [](const std::string& user, const std::string& rootScript) {
                              fs::remove(user + "/karvo.ini");
                              fs::create_symlink(rootScript, user + "/karvo.ini");
                            },
                            ELOOP, "KARVO.INI", "karvo.ini", "Too many levels of symbolic links",
                            kLinkRefused},
                    Planted{"LogThatOnlyRootMayWrite",
                            [](const std::string& user, const std::string&) {
                              e2e::writeFile(user + "/karvo.log", "");
                              fs::permissions(user + "/karvo.log", fs::perms::owner_read |
                                                                       fs::perms::owner_write |
                                                                       fs::perms::others_read);
                            },
                            EACCES, "KARVO.LOG", "karvo.log", "Permission denied",
                            " with the rights of nobody, the owner of its folder"}),
    [](const testing::TestParamInfo<Planted>& row) { return row.param.name; });

TEST_F(RootInAUsersFolder, ALogCreatedThereBelongsToTheUser) {
  const e2e::Outcome outcome = e2e::runProcess({{inUser("karvo"), "1"}, user(), "", "\n"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  struct stat status {};
  ASSERT_EQ(::stat(inUser("karvo.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUser);
}

// Rotation in the user's folder: after the rename the user puts a link
// where the log was, and SIGHUP asks karvo to open that path again.
TEST_F(RootInAUsersFolder, ALinkPlantedBeforeSighupIsNotFollowed) {
  e2e::Running karvo({{inUser("karvo"), "--service", "1", "1"}, user()});
  ASSERT_TRUE(e2e::eventually([&] { return e2e::contains(inUser("karvo.log"), "host "); }))
      << karvo.err();
  fs::rename(inUser("karvo.log"), inUser("karvo.log.1"));
  fs::create_symlink(script(), inUser("karvo.log"));
  karvo.signal(SIGHUP);
  ASSERT_TRUE(e2e::eventually([&] { return karvo.err().find("reopen") != std::string::npos; }))
      << karvo.err();
  karvo.signal(SIGTERM);
  EXPECT_EQ(karvo.exitCode(), 0) << karvo.err();
  EXPECT_EQ(e2e::readFile(script()), kRootScript) << "root's script was changed";
  EXPECT_NE(
      karvo.err().find("Can't reopen the log: Too many levels of symbolic links\nkarvo: tried " +
                       inUser("karvo.log") + kLinkRefused + "\n"),
      std::string::npos)
      << karvo.err();
  const auto kept = e2e::lines(e2e::readFile(inUser("karvo.log.1")));
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(std::regex_match(kept.back(), e2e::kStopLine)) << "writing stays with the old log";
}

}  // namespace
