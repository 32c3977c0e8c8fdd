// Fuzzes the report builder with arbitrary texts and message lists, checks
// that every built record is well formed, and prints damaged raw records to
// make sure the console line never reads outside a record.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "nlos2bas/exception.h"
#include "nlos2bas/report.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Strings are laid one after the other, each ends with a zero byte inside
// text, the addresses match the offsets, and unused entries are empty.
// Each stored message is the given one, or its start when it was cut at the
// end of text.
template <class Record>
void checkMessages(const Record& record, std::size_t start, const char* const* given,
                   std::size_t givenCount) {
  require(record.messageCount <= kReportMessageMax);
  require(record.messageCount <= givenCount);
  require(record.textLength <= kReportTextSize);
  std::size_t next = start;
  for (std::size_t i = 0; i < kReportMessageMax; ++i) {
    if (i >= record.messageCount) {
      require(record.messageOffsets[i] == 0 && record.messages[i] == nullptr);
      continue;
    }
    require(record.messageOffsets[i] == next);
    require(record.messages[i] == record.text + next);
    const std::size_t length = strnlen(record.text + next, kReportTextSize - next);
    require(next + length < kReportTextSize);
    require(std::strncmp(record.text + next, given[i], length) == 0);
    require(given[i][length] == '\0' || next + length + 1 == kReportTextSize);
    next += length + 1;
  }
  require(next == record.textLength);
  // Fewer taken than given only when nine were taken or text is full.
  require(record.messageCount == givenCount || record.messageCount == kReportMessageMax ||
          record.textLength == kReportTextSize);
}

void checkError(const ErrorReport& record, const std::string& file, const std::string& function,
                const char* const* given, std::size_t givenCount) {
  const std::size_t slash = file.find_last_of("\\/");
  const std::string base = file.substr(slash == std::string::npos ? 0 : slash + 1);
  require(record.fileOffset == 0 && record.file == record.text);
  require(std::strncmp(record.text, base.c_str(), kReportFileNameMax) == 0);
  require(record.functionOffset == strnlen(record.text, kReportFileNameMax + 1) + 1);
  require(record.functionOffset <= kReportFileNameMax + 1);
  require(record.function == record.text + record.functionOffset);
  const std::size_t functionLength = std::strlen(record.function);
  require(functionLength <= kReportFunctionMax);
  require(std::strncmp(record.function, function.c_str(), kReportFunctionMax) == 0);
  require(functionLength == std::min(function.size(), kReportFunctionMax));
  checkMessages(record, record.functionOffset + functionLength + 1, given, givenCount);
}

struct Expected {
  std::string file;
  std::string function;
  const char* const* given = nullptr;
  std::size_t givenCount = 0;
  int calls = 0;
};
Expected expected;

LONG checkErrorHandler(const BYTE* data, ULONG size) {
  require(size == sizeof(ErrorReport));
  const auto* record = reinterpret_cast<const ErrorReport*>(data);
  checkError(*record, expected.file, expected.function, expected.given, expected.givenCount);
  ErrorReport copy;
  std::memcpy(&copy, record, sizeof copy);
  fixErrorReport(&copy);
  require(copy.file == copy.text && copy.function == copy.text + copy.functionOffset);
  char line[kReportLineMax];
  const std::size_t length = formatReportLine(copy, 1, line);
  require(length > 0 && length <= kReportLineMax && line[length - 1] == '\n');
  ++expected.calls;
  return 0;
}

LONG checkEventHandler(const BYTE* data, ULONG size) {
  require(size == sizeof(EventReport));
  const auto* record = reinterpret_cast<const EventReport*>(data);
  checkMessages(*record, 0, expected.given, expected.givenCount);
  require(record->identName[kReportIdentNameMax] == '\0');
  ++expected.calls;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setErrorReportHandler(checkErrorHandler);
  setEventReportHandler(checkEventHandler);
  FuzzedDataProvider input(data, size);

  // Texts end at their first zero byte, as the builder sees them.
  const std::string file = input.ConsumeRandomLengthString(64).c_str();
  const std::string function = input.ConsumeRandomLengthString(300).c_str();
  std::vector<std::string> texts;
  const std::size_t given = input.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < given; ++i) texts.push_back(input.ConsumeRandomLengthString(500));
  const char* m[12] = {};
  for (std::size_t i = 0; i < given; ++i) m[i] = texts[i].c_str();

  expected = Expected{file, function, m, given, 0};
  reportError(file.c_str(), function.c_str(), 1, 1, 0, 2, 3, m[0], m[1], m[2], m[3], m[4], m[5],
              m[6], m[7], m[8], m[9], m[10], m[11], nullptr);
  require(expected.calls == 1);

  reportEvent(1, 2, 3, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11],
              nullptr);
  require(expected.calls == 2);

  // An exception takes up to four messages and its copy points into itself.
  const SExExternal thrown(file.c_str(), function.c_str(), 1, 1, 0, 2, 3, m[0], m[1], m[2], m[3]);
  const SExExternal copy = thrown;
  checkError(copy.record(), file, function, m, std::min<std::size_t>(given, 4));

  // The rest of the input as a damaged record received from elsewhere.
  ErrorReport raw{};
  const std::vector<std::uint8_t> rest = input.ConsumeRemainingBytes<std::uint8_t>();
  if (!rest.empty()) std::memcpy(&raw, rest.data(), std::min(rest.size(), sizeof raw));
  fixErrorReport(&raw);
  char line[kReportLineMax];
  const std::size_t length = formatReportLine(raw, 1, line);
  require(length > 0 && length <= kReportLineMax && line[length - 1] == '\n');
  return 0;
}
