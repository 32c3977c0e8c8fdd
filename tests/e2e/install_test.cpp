// What an install puts down: the program, its man page, the service unit and
// the log rotation, under the prefix given; and a unit systemd accepts.
#include <filesystem>
#include <regex>
#include <string>

#include "gtest/gtest.h"
#include "karvo_process.h"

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
        "etc/logrotate.d/karvo", "share/doc/karvo/karvo.ini.example",
        "share/doc/karvo/examples/hooks/syslog.sh"}) {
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

}  // namespace
