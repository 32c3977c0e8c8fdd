// What an install puts down: the program, its man page, the service unit and
// the log rotation, under the prefix given; and a unit systemd accepts.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "karvo_process.h"
#include "named_rows.h"

namespace {

namespace fs = std::filesystem;

class Install : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(prefix_.path().empty());
    installed_ =
        e2e::runProcess({{KARVO_CMAKE, "--install", KARVO_BINARY_DIR, "--prefix", prefix_.path()},
                         "",
                         "",
                         "",
                         60000});
  }
  std::string file(const std::string& name) const { return prefix_.file(name); }

  e2e::TempDir prefix_;
  e2e::Outcome installed_;
};

TEST_F(Install, PutsTheProgramItsManualTheUnitsTheRotationAndTheDocsUnderThePrefix) {
  ASSERT_EQ(installed_.exitCode, 0) << installed_.out << installed_.err;
  for (const char* name :
       {"bin/karvo", "share/man/man1/karvo.1", "lib/systemd/system/karvo.service",
        "lib/systemd/system/karvo@.service", "etc/logrotate.d/karvo",
        "share/doc/karvo/karvo.ini.example", "share/doc/karvo/README.md",
        "share/doc/karvo/docs/service.md", "share/doc/karvo/examples/hooks/syslog.sh"}) {
    EXPECT_TRUE(fs::is_regular_file(file(name))) << name << " was not installed";
  }
  EXPECT_EQ(e2e::runProcess({{file("bin/karvo"), "--version"}, "", "", ""}).out,
            "karvo " KARVO_VERSION "\n");
  const std::string unit = e2e::readFile(file("lib/systemd/system/karvo.service"));
  EXPECT_TRUE(std::regex_search(
      unit, std::regex("\nExecStart=/[^ ]*/karvo --service --config /etc/karvo/karvo.ini "
                       "--log /var/log/karvo/karvo.log\n")))
      << unit;
  // An instance per host list: karvo@NAME watches NAME.ini into NAME.log.
  const std::string instances = e2e::readFile(file("lib/systemd/system/karvo@.service"));
  EXPECT_TRUE(std::regex_search(
      instances, std::regex("\nExecStart=/[^ ]*/karvo --service --config /etc/karvo/%i.ini "
                            "--log /var/log/karvo/%i.log\n")))
      << instances;
}

// Verified as systemd loads them, and sandboxed to an exposure of at most 2.0
// (of 10) in systemd's own security review, the template's instances too.
TEST_F(Install, GivesUnitsThatSystemdVerifiesAndRatesAtMostTwoInExposure) {
  ASSERT_EQ(installed_.exitCode, 0) << installed_.err;
  const e2e::Outcome probe = e2e::runProcess({{"systemd-analyze", "--version"}, "", "", ""});
  if (probe.exitCode != 0) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  // The units name the configured prefix; point them at this install's binary.
  for (const char* name : {"karvo.service", "karvo@.service"}) {
    const std::string unit = e2e::readFile(file(std::string("lib/systemd/system/") + name));
    e2e::writeFile(file(name), std::regex_replace(unit, std::regex("ExecStart=/[^ ]*/karvo "),
                                                  "ExecStart=" + file("bin/karvo") + " "));
  }
  const e2e::Outcome verified = e2e::runProcess(
      {{"systemd-analyze", "verify", "--man=no", file("karvo.service"), file("karvo@.service")},
       "",
       "",
       ""});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.err, "");

  for (const char* name : {"karvo.service", "karvo@site2.service"}) {
    const e2e::Outcome review = e2e::runProcess(
        {{"systemd-analyze", "security", "--offline=true", file(name)}, "", "", ""});
    std::smatch level;
    ASSERT_TRUE(std::regex_search(review.out, level,
                                  std::regex("Overall exposure level for [^:]+: ([0-9.]+)")))
        << review.out << review.err;
    EXPECT_LE(std::stod(level[1]), 2.0) << name << " is exposed more than 2.0:\n" << review.out;
  }
}

using testing_support::PrintTo;  // rows print as their names

// A packager's install: `cmake --install --prefix P` with DESTDIR, as
// `make install PREFIX=P DESTDIR=...` does. logrotate reads only
// /etc/logrotate.d, so the snippet follows sysconfdir out of the /usr prefix.
struct PrefixRow {
  const char* name;
  const char* prefix;
  const char* rotation;  // where the snippet must land, under DESTDIR
};

class InstallUnderDestdir : public testing::TestWithParam<PrefixRow> {};

TEST_P(InstallUnderDestdir, PutsTheRotationWhereSysconfdirIsForThePrefix) {
  const PrefixRow& row = GetParam();
  const e2e::TempDir root;
  ASSERT_FALSE(root.path().empty());
  const e2e::Outcome installed =
      e2e::runProcess({{"env", "DESTDIR=" + root.path(), KARVO_CMAKE, "--install", KARVO_BINARY_DIR,
                        "--prefix", row.prefix},
                       "",
                       "",
                       "",
                       60000});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_TRUE(fs::is_regular_file(root.path() + row.rotation))
      << "the log rotation is not in " << row.rotation;
  EXPECT_TRUE(fs::is_regular_file(root.path() + row.prefix + "/bin/karvo"))
      << "the program left the prefix";
  if (std::string(row.prefix) == "/usr") {
    EXPECT_FALSE(fs::exists(root.path() + "/usr/etc")) << "something went to /usr/etc";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Karvo, InstallUnderDestdir,
    testing::Values(PrefixRow{"Usr", "/usr", "/etc/logrotate.d/karvo"},
                    PrefixRow{"Opt", "/opt/karvo", "/etc/opt/karvo/logrotate.d/karvo"},
                    PrefixRow{"UsrLocal", "/usr/local", "/usr/local/etc/logrotate.d/karvo"}),
    [](const testing::TestParamInfo<PrefixRow>& row) { return std::string(row.param.name); });

// The installed rotation run by the real logrotate on a copy of the service's
// log folder, with a systemctl that records what it is asked and answers as
// the row says: the unit that writes a log is told to reopen it, and a reload
// that fails is logrotate's error, not hidden.
struct RotationRow {
  const char* name;
  const char* log;
  const char* loadState;  // what `systemctl show -p LoadState` answers
  int reloadExit;
  const char* reloaded;  // the unit told to reopen its log; "" none
};

class InstalledRotation : public Install, public testing::WithParamInterface<RotationRow> {
 protected:
  void SetUp() override {
    Install::SetUp();
    if (e2e::runProcess({{"logrotate", "--version"}, "", "", ""}).exitCode != 0) {
      GTEST_SKIP() << "logrotate is not installed (package logrotate)";
    }
  }
};

TEST_P(InstalledRotation, TellsTheUnitOfTheLogAndReportsAFailedReload) {
  ASSERT_EQ(installed_.exitCode, 0) << installed_.err;
  const RotationRow& row = GetParam();
  const e2e::TempDir logs, bin;
  const std::string calls = bin.file("calls");
  e2e::writeFile(bin.file("systemctl"), "#!/bin/sh\necho \"$*\" >>" + calls +
                                            "\ncase \"$1\" in\n  show) echo " + row.loadState +
                                            " ;;\n  try-reload-or-restart) exit " +
                                            std::to_string(row.reloadExit) + " ;;\nesac\n");
  fs::permissions(bin.file("systemctl"), fs::perms::owner_all);
  e2e::writeFile(logs.file(row.log), "--------------- KARVO started at ...\n");
  const std::string rotation = e2e::readFile(file("etc/logrotate.d/karvo"));
  ASSERT_NE(rotation.find("/var/log/karvo/"), std::string::npos) << rotation;
  e2e::writeFile(logs.file("rotation.conf"),
                 std::regex_replace(rotation, std::regex("/var/log/karvo/"), logs.path() + "/"));

  e2e::Launch launch{
      {"logrotate", "--force", "--state", logs.file("state"), logs.file("rotation.conf")},
      "",
      "",
      ""};
  launch.path = bin.path() + ":" + std::getenv("PATH");
  const e2e::Outcome rotated = e2e::runProcess(launch);

  EXPECT_TRUE(fs::exists(logs.file(std::string(row.log) + ".1"))) << "the log was not rotated";
  EXPECT_TRUE(fs::exists(logs.file(row.log))) << "no new log was created";
  const std::string asked = e2e::readFile(calls);
  if (*row.reloaded != '\0') {
    EXPECT_NE(asked.find(std::string("try-reload-or-restart ") + row.reloaded + "\n"),
              std::string::npos)
        << "systemctl was not asked to reload " << row.reloaded << ", only:\n"
        << asked;
  } else {
    EXPECT_EQ(asked.find("reload"), std::string::npos) << asked;
  }
  if (row.reloadExit != 0) {
    EXPECT_NE(rotated.exitCode, 0) << "logrotate did not report the failed reload";
    EXPECT_NE(rotated.err.find("error"), std::string::npos) << rotated.err;
  } else {
    EXPECT_EQ(rotated.exitCode, 0) << rotated.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Karvo, InstalledRotation,
    testing::Values(RotationRow{"ServiceLog", "karvo.log", "loaded", 0, "karvo.service"},
                    RotationRow{"InstanceLog", "site2.log", "loaded", 0, "karvo@site2.service"},
                    RotationRow{"FailedReload", "karvo.log", "loaded", 1, "karvo.service"},
                    RotationRow{"UnitGoneWithThePackage", "karvo.log", "not-found", 0, ""}),
    [](const testing::TestParamInfo<RotationRow>& row) { return std::string(row.param.name); });

}  // namespace
