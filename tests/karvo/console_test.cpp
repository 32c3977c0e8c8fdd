// Console report lines: exact text, numbering, whole lines under concurrency.
#include "console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "named_rows.h"
#include "nlos2bas/exception.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// Builds a record and returns its printed line. The formatter reports a length, and only that many
// characters are taken from the buffer. The fixed 1 and 0 after the line number do not show up in
// the text.
std::string lineFor(const char* file, const char* function, ULONG line, ULONG causeCode,
                    ULONG causeOrigin, std::vector<const char*> messages, LONG number) {
  ErrorReport record;
  buildErrorReport(record, file, function, line, 1, 0, causeCode, causeOrigin, messages.data(),
                   messages.size());
  char text[kReportLineMax];
  return std::string(text, formatReportLine(record, number, text));
}

// Both texts are owned strings, and got is already formatted while the row is built, so the test
// body only compares.
struct LineCase {
  const char* name;
  std::string got;
  std::string want;
};

void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

class ReportLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReportLine, MatchesTheConsoleFormat) { EXPECT_EQ(GetParam().got, GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Lines, ReportLine,
    ::testing::Values(
        LineCase{"NoMessageIsTheHeaderAlone",
                 lineFor("src\\karvo", "main(int,char**)", 570, 85, 0, {}, 1),
                 "0001:         85           0   karvo        ( 570) main(int,char**)\n"},
        LineCase{"OneMessage",
                 lineFor("src/karvo", "Karvo::done()", 218, 81, 640, {"psp->waitKill()"}, 12),
                 "0012:         81         640   karvo        ( 218) Karvo::done()  P1 = "
                 "psp->waitKill()\n"},
        LineCase{
            "WorkerBufferMissing",
            lineFor("src/karvo", "SendPing::SendPing(int,ULONG,ULONG,FILE*,HostDescList&)", 62, 0,
                    0, {"malloc() - error"}, 3),
            "0003:          0           0   karvo        (  62) "
            "SendPing::SendPing(int,ULONG,ULONG,FILE*,HostDescList&)  P1 = malloc() - error\n"},
        LineCase{"NineMessagesOnOneLine",
                 lineFor("nlos2bas.cpp", "f", 1, 0xFFFFFFFFu, 65535,
                         {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, 10000),
                 "10000:         -1       65535   nlos2bas.cpp (   1) f  P1 = a  P2 = b  P3 = c"
                 "  P4 = d  P5 = e  P6 = f  P7 = g  P8 = h  P9 = i\n"},
        LineCase{
            "LongTextsCutTo12And90",
            lineFor("averyveryverylongname.cpp", std::string(120, 'x').c_str(), 12345, 1, 2, {}, 9),
            "0009:          1           2   averyveryver ( 12345) " + std::string(90, 'x') + "\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// The fill also ruins the record's pointers, so the line has to be built from the offsets, each
// checked against the text. The text is 384 bytes: offset 380 leaves 4 characters, 383 leaves one,
// and 5000 lies outside. The count of 250 must be held to the 9 entries there are.
TEST(ReportLine, DamagedRecordPrintsWithinItsText) {
  ErrorReport record;
  std::memset(&record, 'z', sizeof record);  // no zero byte anywhere
  record.fileOffset = 380;
  record.functionOffset = 5000;
  record.messageCount = 250;
  for (std::size_t i = 0; i < kReportMessageMax; ++i) record.messageOffsets[i] = 383;
  char text[kReportLineMax];
  const std::string line(text, formatReportLine(record, 1, text));
  EXPECT_EQ(line.back(), '\n');
  EXPECT_NE(line.find("zzzz         ("), std::string::npos);  // 4 bytes left of text, padded
  EXPECT_NE(line.find("  P9 = z\n"), std::string::npos);
  EXPECT_EQ(line.find("  P10 = "), std::string::npos);
}

// Sends the error stream to a temporary file for the life of the object.
class StderrCapture {
 public:
  // The real stream is duplicated before descriptor 2 is replaced, otherwise it could not be put
  // back. The flush keeps earlier output out of the file.
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture: later output goes to the real stream again. The file shares its position
  // with the redirected descriptor, which the writes left at the end, hence the rewind.
  std::string text() {
    restore();
    std::string content;
    std::rewind(file_);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
      content.append(chunk, n);
    }
    return content;
  }

 private:
  // Runs from both text() and the destructor; the -1 makes the second call do nothing, so a closed
  // descriptor is not used again.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

// Installs printReport for one test and puts the old handler back.
class PrintReport : public ::testing::Test {
 protected:
  // The handler is shared by the whole process, so the old one is kept for TearDown, which also
  // runs after a failed assertion.
  void SetUp() override { previous_ = setErrorReportHandler(printReport); }
  void TearDown() override { setErrorReportHandler(previous_); }

 private:
  ReportHandler previous_ = nullptr;
};

TEST_F(PrintReport, FirstReportIsNumberedOneAndCountsOn) {
  // The counter is global and other tests raise it, so an exact number in the expected text needs
  // this reset.
  reportCount.store(0);
  StderrCapture capture;
  EXPECT_EQ(
      reportError("src/karvo", "main(int,char**)", 567, 1, 0, 83, 0, "theKarvo.run()", nullptr), 0);
  EXPECT_EQ(reportError("src/karvo", "main(int,char**)", 570, 1, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(capture.text(),
            "0001:         83           0   karvo        ( 567) main(int,char**)  P1 = "
            "theKarvo.run()\n"
            "0002:          0           0   karvo        ( 570) main(int,char**)\n");
  EXPECT_EQ(reportCount.load(), 2);
}

TEST_F(PrintReport, CaughtExceptionIsPrinted) {
  reportCount.store(0);
  StderrCapture capture;
  try {
    // The 66 does not appear in the printed line; only the line number 77 and the two cause values
    // do.
    throw SExInternal("src/karvo", "RecvPing::RecvPing()", 77, 66, 0, 0, 0, "malloc() - error");
  } catch (const SException& caught) {
    caught.report();
  }
  EXPECT_EQ(capture.text(),
            "0001:          0           0   karvo        (  77) RecvPing::RecvPing()  P1 = "
            "malloc() - error\n");
}

TEST_F(PrintReport, ConcurrentReportsGiveWholeDistinctlyNumberedLines) {
  constexpr int kThreads = 4;
  constexpr int kReportsEach = 250;
  // Not reset here: the expected numbers are counted from whatever earlier tests left.
  const LONG before = reportCount.load();
  std::string output;
  {
    StderrCapture capture;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while threads start; the latch can be a reference
      // since all threads are joined before it goes away.
      threads.emplace_back([&start, t] {
        const std::string tag = "thread " + std::to_string(t);
        start.arrive_and_wait();  // all report at once
        for (int i = 0; i < kReportsEach; ++i) {
          reportError("src/karvo", "worker()", static_cast<ULONG>(i), 1, 0, 81, 640, tag.c_str(),
                      "second item", nullptr);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    output = capture.text();
  }

  // The single digit after "thread" limits kThreads to 10. A line mixed from two reports fails the
  // match.
  const std::regex whole(
      R"((\d{4,}):         81         640   karvo        \( *\d+\) worker\(\)  P1 = thread \d  P2 = second item)");
  std::set<long> numbers;
  std::istringstream lines(output);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    numbers.insert(std::stol(match[1]));
  }
  EXPECT_EQ(count, kThreads * kReportsEach);
  // The set drops duplicates, so 1000 entries for 4 * 250 lines means no number came twice. With
  // the lowest at before + 1 and the highest at before + 1000, none is missing either.
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kReportsEach));
  EXPECT_EQ(*numbers.begin(), before + 1);
  EXPECT_EQ(*numbers.rbegin(), before + kThreads * kReportsEach);
  EXPECT_EQ(reportCount.load(), before + kThreads * kReportsEach);
}

TEST(PrintReportResult, FailedWriteGivesMinusOne) {
  const int full = open("/dev/full", O_WRONLY);  // every write fails with ENOSPC
  // Checked before the redirection, so leaving early cannot strand the error stream.
  ASSERT_GE(full, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(full, STDERR_FILENO);
  ErrorReport record;
  buildErrorReport(record, "k", "f", 1, 1, 0, 0, 0, nullptr, 0);
  const LONG result = printReport(reinterpret_cast<const BYTE*>(&record), sizeof record);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(full);
  EXPECT_EQ(result, -1);
}

}  // namespace
