// Command line, cycles, identifier base, exit codes and the program folder.
#include "arguments.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo.h"
#include "named_rows.h"
#include "paths.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  ULONG interval;
  ULONG timeout;
  ULONG cycles;
};

class Arguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(Arguments, GiveIntervalTimeoutAndCycles) {
  std::vector<std::string> words{"karvo"};
  words.insert(words.end(), GetParam().args.begin(), GetParam().args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const Timing timing = readArguments(static_cast<int>(words.size()), argv.data());
  EXPECT_EQ(timing.interval, GetParam().interval);
  EXPECT_EQ(timing.timeout, GetParam().timeout);
  EXPECT_EQ(cyclesFor(timing.interval, timing.timeout), GetParam().cycles);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Arguments,
    testing::Values(ArgumentCase{"None", {}, 3, 60, 20},
                    ArgumentCase{"IntervalOnly", {"5"}, 5, 60, 12},
                    ArgumentCase{"RemainderRoundsUp", {"7", "30"}, 7, 30, 5},
                    ArgumentCase{"IntervalAboveTimeout", {"10", "5"}, 5, 5, 1},
                    ArgumentCase{"ZerosKeepDefaults", {"0", "0"}, 3, 60, 20},
                    ArgumentCase{"NoDigitsKeepsDefault", {"abc"}, 3, 60, 20},
                    ArgumentCase{"LeadingBlanksAndTrailingText", {"  \t4x", "+9s"}, 4, 9, 3},
                    ArgumentCase{"MinusOneIntervalBecomesTimeout", {"-1"}, 60, 60, 1},
                    ArgumentCase{"MinusOneTimeout", {"3", "-1"}, 3, 4294967295u, 1431655765u},
                    ArgumentCase{"FurtherArgumentsIgnored", {"2", "8", "99"}, 2, 8, 4}),
    [](const testing::TestParamInfo<ArgumentCase>& row) { return std::string(row.param.name); });

TEST(IdentBase, LowByteOfTheProcessIdBecomesTheHighByte) {
  EXPECT_EQ(identBaseFor(4660), 0x3400);
  EXPECT_EQ(identBaseFor(0xFF), 0xFF00);
  EXPECT_EQ(identBaseFor(0x10000), 0);
}

TEST(ExitCode, IsTheLowByteButNeverZeroForAFailure) {
  EXPECT_EQ(exitCodeFor(0), 0);
  EXPECT_EQ(exitCodeFor(2), 2);           // ENOENT
  EXPECT_EQ(exitCodeFor(3000), 184);      // empty host list, 0x0BB8
  EXPECT_EQ(exitCodeFor(10013), 29);      // 0x271D, raw socket refused
  EXPECT_EQ(exitCodeFor(0x00510100), 1);  // low byte 0
  EXPECT_EQ(exitCodeFor(0xFFFFFFFFu), 255);
}

TEST(ProgramDirectory, KeepsDriveAndDirectoryOnly) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {"/usr/local/bin/karvo", "/usr/local/bin/"},
      {"karvo", ""},
      {"./karvo", "./"},
      {"C:\\TOOLS\\KARVO.EXE", "C:\\TOOLS\\"},
      {"C:KARVO.EXE", "C:"},
      {"/opt/a.b/karvo", "/opt/a.b/"},
      {"", ""}};
  for (const auto& [path, directory] : cases) EXPECT_EQ(programDirectory(path), directory) << path;
  EXPECT_EQ(programDirectory(nullptr), "");
}

TEST(ExecutablePath, IsTheRealFileNotTheCalledName) {
  const std::string path = executablePath("called-by-another-name");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_NE(path.find("karvo_tests"), std::string::npos) << path;
}

}  // namespace
