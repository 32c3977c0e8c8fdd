// The workers' constructors when their one buffer cannot be had: the
// exception, and the console line it becomes.
#include <cstdio>
#include <string>

#include "console.h"
#include "gtest/gtest.h"
#include "named_rows.h"
#include "nlos2bas/exception.h"
#include "pinger.h"
#include "platform/faults.h"

namespace {

using testing_support::PrintTo;  // rows print as their names

// Builds each worker with its first sub-allocation made to fail and follows the failure from the
// thrown SException to the text printed for it. A row names the worker and gives the line and
// function expected in the record. The test arms the fault, constructs the worker, then checks the
// record's fields and the formatted line.
struct BufferFailure {
  std::string name;
  ULONG line;
  std::string function;
};

class WorkerBuffer : public testing::TestWithParam<BufferFailure> {
 protected:
  // A fault that no allocation used up would stay armed and hit a later test.
  void TearDown() override { platform::clearFaults(); }
  // list_ must stay declared before config_, whose initialiser uses it, since members are built in
  // declaration order.
  HostDescList list_{kHostTableCapacity};
  WorkerConfig config_{3, Pacing{1, 20}, stderr, list_};
};

TEST_P(WorkerBuffer, MissingBufferThrowsMallocErrorAndPrintsItsLine) {
  const BufferFailure& c = GetParam();
  platform::failNext(platform::FaultSite::SubAlloc, 1);
  try {
    // The row's name picks the constructor; a name other than "SendPing" builds a RecvPing.
    if (c.name == "SendPing") {
      SendPing sender(config_);
    } else {
      RecvPing receiver(config_);
    }
    // Reached only when the constructor returned normally.
    FAIL() << "no exception";
  } catch (const SException& exception) {
    const ErrorReport& record = exception.record();
    EXPECT_EQ(exception.kind(), SException::kInternal);
    // Copies: the record is packed, its fields unaligned.
    const ULONG line = record.line;
    const USHORT code = record.code;
    const ULONG origin = record.origin;
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(code, 66);
    EXPECT_EQ(origin, 0u);
    char text[kReportLineMax];
    const std::size_t length = formatReportLine(record, 1, text);
    EXPECT_EQ(std::string(text, length), "0001:          0           0   karvo.cpp    ( " +
                                             std::to_string(c.line) + ") " + c.function +
                                             "  P1 = malloc() - error\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workers, WorkerBuffer,
    testing::Values(
        BufferFailure{"SendPing", 288, "SendPing::SendPing(int,ULONG,ULONG,FILE*,HostDescList&)"},
        BufferFailure{"RecvPing", 395, "RecvPing::RecvPing(int,ULONG,FILE*,HostDescList&)"}),
    [](const testing::TestParamInfo<BufferFailure>& row) { return row.param.name; });

}  // namespace
