// What an install puts down: the program, its man page, the service unit and
// the log rotation, under the prefix given; and a unit systemd accepts.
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

TEST_F(Install, PutsTheProgramItsManualTheUnitAndTheRotationUnderThePrefix) {
  ASSERT_EQ(installed_.exitCode, 0) << installed_.out << installed_.err;
  for (const char* name :
       {"bin/karvo", "share/man/man1/karvo.1", "lib/systemd/system/karvo.service",
        "etc/logrotate.d/karvo", "share/doc/karvo/karvo.ini.example"}) {
    EXPECT_TRUE(fs::is_regular_file(file(name))) << name << " was not installed";
  }
  EXPECT_EQ(e2e::runProcess({{file("bin/karvo"), "--version"}, "", "", ""}).out,
            "karvo " KARVO_VERSION "\n");
  const std::string unit = e2e::readFile(file("lib/systemd/system/karvo.service"));
  EXPECT_TRUE(std::regex_search(
      unit, std::regex("\nExecStart=/[^ ]*/karvo --service --config /etc/karvo/karvo.ini "
                       "--log /var/log/karvo/karvo.log\n")))
      << unit;
  const std::string rotation = e2e::readFile(file("etc/logrotate.d/karvo"));
  EXPECT_TRUE(std::regex_search(rotation, std::regex("postrotate\n[^\n]*--signal=HUP")))
      << rotation;
}

TEST_F(Install, GivesAUnitThatSystemdVerifies) {
  ASSERT_EQ(installed_.exitCode, 0) << installed_.err;
  const e2e::Outcome probe = e2e::runProcess({{"systemd-analyze", "--version"}, "", "", ""});
  if (probe.exitCode != 0) GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  // The unit names the configured prefix; point it at this install's binary.
  const std::string unit = e2e::readFile(file("lib/systemd/system/karvo.service"));
  e2e::writeFile(file("karvo.service"),
                 std::regex_replace(unit, std::regex("ExecStart=/[^ ]*/karvo "),
                                    "ExecStart=" + file("bin/karvo") + " "));
  const e2e::Outcome verified = e2e::runProcess(
      {{"systemd-analyze", "verify", "--man=no", file("karvo.service")}, "", "", ""});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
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

}  // namespace
