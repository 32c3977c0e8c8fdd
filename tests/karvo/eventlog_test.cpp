// The start line of karvo.log, and host names in the event lines.
#include "eventlog.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "gtest/gtest.h"

namespace {

// Runs the test in UTC and puts the zone back afterwards.
class StartLine : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }
  static std::string written(std::time_t when) {
    std::FILE* file = std::tmpfile();
    writeStartLine(file, when);
    std::rewind(file);
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    return read ? line : "(nothing written)";
  }

 private:
  std::string saved_;
};

TEST_F(StartLine, ShowsTheTimeInAsctimeForm) {
  // Tue Mar  4 09:00:00 2003 UTC: a one-digit day gets a space in front.
  const std::string line = written(1046768400);
  EXPECT_EQ(line, "--------------- KARVO started at Tue Mar  4 09:00:00 2003 -------------\n");
  EXPECT_EQ(line.size(), 72u);  // 71 characters and the line end
  EXPECT_EQ(line.substr(33, 24), "Tue Mar  4 09:00:00 2003");
}

TEST_F(StartLine, TwoDigitDay) {
  EXPECT_EQ(written(1767225599),  // Wed Dec 31 23:59:59 2025 UTC
            "--------------- KARVO started at Wed Dec 31 23:59:59 2025 -------------\n");
}

class EventLine : public StartLine {};

// A name may carry a terminal's escape sequence; whoever follows the log
// must see it, not have it act on the terminal. Each byte keeps its column.
TEST_F(EventLine, ShowsControlBytesOfANameAsQuestionMarks) {
  char line[kEventLineMax];
  formatAppearLine(line, "\x1b[2J\x1b]0;x\x07\x7f\tgw\xc3\xa9", 1046768400);
  EXPECT_STREQ(line,
               "host           ?[2J?]0;x???gw\xc3\xa9     appear on  Tue Mar  4 09:00:00 2003\n");
  formatDisappearLine(line, "\r\nhost forged line", 1046768400, 10065);
  EXPECT_STREQ(line,
               "host         ??host forged line  DISappear on  Tue Mar  4 09:00:00 2003 : "
               "sock_errno = 10065\n");
}

}  // namespace
