// Console report lines.
#include "console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

std::atomic<LONG> reportCount{0};

namespace {

// Appends printf-style text; a line that would overflow is cut.
class LineBuilder {
 public:
  explicit LineBuilder(char* line) : line_(line) {}

  template <class... Args>
  void append(const char* format, Args... args) {
    const std::size_t room = kReportLineMax - 1 - used_;  // keep one byte for "\n"
    const int written = std::snprintf(line_ + used_, room + 1, format, args...);
    if (written > 0) used_ += std::min(static_cast<std::size_t>(written), room);
  }

  std::size_t finish() {
    line_[used_++] = '\n';
    return used_;
  }

 private:
  char* line_;
  std::size_t used_ = 0;
};

// The string at `offset` of the record's text, as a length that stops at its
// zero byte or at the end of text.
int textLength(const ErrorReport& record, USHORT offset) {
  if (offset >= kReportTextSize) return 0;
  return static_cast<int>(strnlen(record.text + offset, kReportTextSize - offset));
}

const char* textAt(const ErrorReport& record, USHORT offset) {
  return offset < kReportTextSize ? record.text + offset : "";
}

}  // namespace

std::size_t formatReportLine(const ErrorReport& record, LONG number, char* line) {
  LineBuilder builder(line);
  const int fileLength = std::min(textLength(record, record.fileOffset), 12);
  const int functionLength = std::min(textLength(record, record.functionOffset), 90);
  builder.append("%04i: % 10i  % 10i   %-12.*s (% 4i) %.*s", static_cast<int>(number),
                 static_cast<int>(record.causeCode), static_cast<int>(record.causeOrigin),
                 fileLength, textAt(record, record.fileOffset), static_cast<int>(record.line),
                 functionLength, textAt(record, record.functionOffset));
  const int count = std::min<int>(record.messageCount, static_cast<int>(kReportMessageMax));
  for (int i = 0; i < count; ++i) {
    const USHORT offset = record.messageOffsets[i];
    builder.append("  P%d = %.*s", i + 1, textLength(record, offset), textAt(record, offset));
  }
  return builder.finish();
}

LONG printReport(const BYTE* record, ULONG /*length*/) {
  if (record == nullptr) return -1;
  // Unsigned so that the count wraps instead of overflowing after 2^31 reports.
  const auto previous = static_cast<ULONG>(reportCount.fetch_add(1, std::memory_order_relaxed));
  const auto number = static_cast<LONG>(previous + 1u);
  char line[kReportLineMax];
  const std::size_t size =
      formatReportLine(*reinterpret_cast<const ErrorReport*>(record), number, line);
  std::fflush(stderr);  // keep order with anything stdio still holds for stderr
  return platform::writeToErrorStream(line, size) ? 0 : -1;
}
