// Command line, cycles, identifier base, exit codes and the program folder.
#include "arguments.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "karvo.h"
#include "named_rows.h"
#include "paths.h"
#include "platform/sockets.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// One command line, without the program name, and the timing it must give. The interval and
// timeout are the values in force after defaults and the cut to the timeout, not the numbers as
// typed. gtest makes the test's name from the row's, so names must be unique and hold only
// letters, digits and underscores.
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
  // These pointers lead straight into the strings, so words must not grow from here on. The
  // closing null is not counted in the argc passed below, just as for main.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const Timing timing = readCommandLine(static_cast<int>(words.size()), argv.data()).timing;
  EXPECT_EQ(timing.interval, GetParam().interval);
  EXPECT_EQ(timing.timeout, GetParam().timeout);
  EXPECT_EQ(cyclesFor(timing.interval, timing.timeout), GetParam().cycles);
}

// Cycles are the timeout divided by the interval, rounded up: 30 / 7 gives 5 and 9 / 4 gives 3.
// "-1" wraps to 4294967295: as an interval it is cut to the timeout of 60, as a timeout it stays
// and gives 4294967295 / 3 = 1431655765. Rounding up by first adding interval - 1 in 32 bits would
// wrap that sum to 1 and give 0 cycles.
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

// Works on its own copy of the words, which dies on return, so nothing a test reads from the
// result may point into the argument text.
CommandLine parse(std::vector<std::string> words) {
  // Has to come before the pointers are taken, since inserting at the front moves every string.
  words.insert(words.begin(), "karvo");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return readCommandLine(static_cast<int>(words.size()), argv.data());
}

// An empty hostList or log means the option was not given. Arguments with text behind their digits
// don't fit here, because the test also demands that there are no warnings.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  std::string hostList;
  std::string log;
  bool service;
  ULONG interval;
  ULONG timeout;
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, NameTheFilesAndTheModeAndLeaveTheNumbers) {
  const CommandLine line = parse(GetParam().args);
  ASSERT_EQ(line.action, CommandLine::Action::monitor) << line.error;
  EXPECT_EQ(line.hostListPath, GetParam().hostList);
  EXPECT_EQ(line.logPath, GetParam().log);
  EXPECT_EQ(line.service, GetParam().service);
  EXPECT_EQ(line.timing.interval, GetParam().interval);
  EXPECT_EQ(line.timing.timeout, GetParam().timeout);
  EXPECT_TRUE(line.warnings.empty());
}

// A word after an option that needs a value is taken whatever it looks like, so "-5.ini" is a file
// name, while a free "-1" is a number and not an option. There -1 becomes 4294967295 and is cut to
// the timeout, -5 or 4294967291. After "--" the word "-s" is the interval: it has no digits, so
// the default 3 stays, and 9 is the timeout.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Options,
    testing::Values(
        OptionCase{"LongFormsBeforeNumbers",
                   {"--config", "/etc/k.ini", "--log=/var/k.log", "--service", "5", "30"},
                   "/etc/k.ini",
                   "/var/k.log",
                   true,
                   5,
                   30},
        OptionCase{"ShortFormsBetweenNumbers",
                   {"5", "-s", "-c", "a.ini", "30", "-lb.log"},
                   "a.ini",
                   "b.log",
                   true,
                   5,
                   30},
        OptionCase{"GroupedLetters", {"-sc", "a.ini"}, "a.ini", "", true, 3, 60},
        OptionCase{
            "MinusDigitIsANumber", {"-s", "-1", "-5"}, "", "", true, 4294967291u, 4294967291u},
        OptionCase{"MinusDigitAsAFileName", {"-c", "-5.ini", "7"}, "-5.ini", "", false, 7, 60},
        OptionCase{"DoubleDashEndsTheOptions", {"--", "-s", "9"}, "", "", false, 3, 9}),
    [](const testing::TestParamInfo<OptionCase>& row) { return std::string(row.param.name); });

TEST(Options, StopAtHelpVersionAndUsageErrors) {
  // Help ends the scan, so the unknown option behind it is not reported.
  EXPECT_EQ(parse({"5", "--help", "--bogus"}).action, CommandLine::Action::help);
  EXPECT_EQ(parse({"-V"}).action, CommandLine::Action::version);
  const CommandLine unknown = parse({"--bogus"});
  EXPECT_EQ(unknown.action, CommandLine::Action::usageError);
  EXPECT_EQ(unknown.error, "karvo: unknown option --bogus");
  EXPECT_EQ(parse({"-s", "-x"}).error, "karvo: unknown option -x");
  EXPECT_EQ(parse({"--log"}).error, "karvo: option --log needs a file name");
  // In a group the message names the letter that lacks its value, not the whole word.
  EXPECT_EQ(parse({"-sc"}).error, "karvo: option -c needs a file name");
  // A scan that stopped inside a group must not leak into the next one.
  EXPECT_EQ(parse({"-xs"}).action, CommandLine::Action::usageError);
  // Keep these two right behind the stopped scan: another parse in between could use up the
  // leftover letter and hide the leak.
  EXPECT_EQ(parse({"7"}).action, CommandLine::Action::monitor);
  EXPECT_EQ(parse({"7"}).timing.interval, 7u);
}

TEST(Options, MetricsTakeAPortAndADottedAddressThatDefaultsToLoopback) {
  EXPECT_EQ(parse({}).metrics.port, 0u) << "no endpoint unless asked";
  const CommandLine portOnly = parse({"-m", "9100", "5"});
  EXPECT_EQ(portOnly.metrics.port, 9100u);
  EXPECT_EQ(portOnly.metrics.address, os2::inet_addr("127.0.0.1"));
  EXPECT_EQ(portOnly.timing.interval, 5u);
  const CommandLine wide = parse({"--metrics=0.0.0.0:65535"});
  EXPECT_EQ(wide.metrics.port, 65535u);
  EXPECT_EQ(wide.metrics.address, 0u);
  EXPECT_EQ(parse({"--metrics", "10.1.2.3:80"}).metrics.address, os2::inet_addr("10.1.2.3"));
  // Covers both ends of the port range, text around the number, and addresses that are not four
  // dotted parts. The classic inet_addr accepts three parts such as 1.2.3, so its success alone
  // would not be enough to refuse that row.
  for (const char* refused : {"0", "65536", "x", "", ":9100", "localhost:9100", "1.2.3:9100",
                              "1.2.3.4:", "1.2.3.999:9100", "9100x", "[::1]:9100"}) {
    const CommandLine line = parse({"-m", refused});
    EXPECT_EQ(line.action, CommandLine::Action::usageError) << refused;
    EXPECT_EQ(line.error, std::string("karvo: option -m needs [ADDR:]PORT with a dotted IPv4 "
                                      "address and a port from 1 to 65535, not '") +
                              refused + "'");
  }
  EXPECT_EQ(parse({"--metrics"}).error, "karvo: option --metrics needs [ADDR:]PORT");
}

// Stricter than the interval and timeout: "2s" and "-1" are errors here, where those would be read
// as 2 with a warning and as 4294967295. 4294967296 is one more than 32 bits hold and must be
// refused, not wrapped to 0.
TEST(Options, RetriesTakeAWholeNumberAndRefuseAnythingElse) {
  EXPECT_EQ(parse({}).retries, 0u);
  EXPECT_EQ(parse({"-r", "2", "1", "3"}).retries, 2u);
  EXPECT_EQ(parse({"1", "--retries=3", "3"}).retries, 3u);
  const CommandLine attached = parse({"-r5", "7"});
  EXPECT_EQ(attached.retries, 5u);
  EXPECT_EQ(attached.timing.interval, 7u);
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
      {{"-r", "x"}, "karvo: option -r needs a whole number, not 'x'"},
      {{"--retries", "-1"}, "karvo: option --retries needs a whole number, not '-1'"},
      {{"--retries=2s"}, "karvo: option --retries needs a whole number, not '2s'"},
      {{"-r", "4294967296"}, "karvo: option -r needs a whole number, not '4294967296'"},
      {{"-r", ""}, "karvo: option -r needs a whole number, not ''"},
      {{"--retries"}, "karvo: option --retries needs a number"}};
  for (const auto& [args, error] : refused) {
    const CommandLine line = parse(args);
    EXPECT_EQ(line.action, CommandLine::Action::usageError) << args.front();
    EXPECT_EQ(line.error, error);
  }
}

// The program is checked while the command line is read, so the paths here must really exist, or
// be absent, on the machine running the tests.
TEST(Options, OnEventNamesAProgramThatMustBeExecutable) {
  EXPECT_EQ(parse({"-e", "/bin/sh", "5"}).hookPath, "/bin/sh");
  EXPECT_EQ(parse({"-e", "/bin/sh", "5"}).timing.interval, 5u);
  EXPECT_EQ(parse({"--on-event=/bin/sh"}).hookPath, "/bin/sh");
  EXPECT_EQ(parse({"7"}).hookPath, "") << "without the option no program runs";
  const CommandLine missing = parse({"-e", "/nonexistent/hook"});
  EXPECT_EQ(missing.action, CommandLine::Action::usageError);
  EXPECT_EQ(missing.error, "karvo: can't run /nonexistent/hook: No such file or directory");
  // A folder usually has its execute bit set, meaning it may be searched, so a check of that
  // permission alone would let /etc pass.
  EXPECT_EQ(parse({"-e", "/etc"}).action, CommandLine::Action::usageError)
      << "a folder runs nothing";
  EXPECT_EQ(parse({"--on-event"}).error, "karvo: option --on-event needs a file name");
}

// The warning quotes the number as read, 30, even though the interval then drops to the timeout of
// 5. The third word is ignored as an argument and so gives no warning either.
TEST(Options, WarnOncePerNumberWithTextBehindItsDigits) {
  const CommandLine line = parse({"30s", "5m", "9x"});
  EXPECT_EQ(line.timing.interval, 5u) << "the interval is cut to the timeout, as before";
  EXPECT_EQ(line.timing.timeout, 5u);
  EXPECT_EQ(line.warnings, (std::vector<std::string>{"karvo: interval '30s' read as 30",
                                                     "karvo: timeout '5m' read as 5"}));
  EXPECT_EQ(parse({"-2x"}).warnings,
            std::vector<std::string>{"karvo: interval '-2x' read as 4294967294"});
  EXPECT_TRUE(parse({"abc", " 7"}).warnings.empty()) << "no digits, or only blanks before them";
}

// 4660 is 0x1234, so its low byte 0x34 moves up to give 0x3400. Higher bits of the process id are
// dropped: ids that differ by a multiple of 256 share a base.
TEST(IdentBase, LowByteOfTheProcessIdBecomesTheHighByte) {
  EXPECT_EQ(identBaseFor(4660), 0x3400);
  EXPECT_EQ(identBaseFor(0xFF), 0xFF00);
  EXPECT_EQ(identBaseFor(0x10000), 0);
}

// A process can hand only 8 bits of its exit code to its parent, so a failure whose low byte is 0
// would look like success; it becomes 1 instead.
TEST(ExitCode, IsTheLowByteButNeverZeroForAFailure) {
  EXPECT_EQ(exitCodeFor(0), 0);
  EXPECT_EQ(exitCodeFor(2), 2);           // ENOENT
  EXPECT_EQ(exitCodeFor(3000), 184);      // empty host list, 0x0BB8
  EXPECT_EQ(exitCodeFor(10013), 29);      // 0x271D, raw socket refused
  EXPECT_EQ(exitCodeFor(0x00510100), 1);  // low byte 0
  EXPECT_EQ(exitCodeFor(0xFFFFFFFFu), 255);
}

// Everything up to the last slash, backslash or drive colon is kept, separator included, so a file
// name can be appended directly. With no separator the result is empty.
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
  // Ties the test to its program's file name: renaming the test binary means changing this text.
  EXPECT_NE(path.find("karvo_tests"), std::string::npos) << path;
}

}  // namespace
