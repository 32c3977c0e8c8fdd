// Building report records and handing them to the installed handlers.
#include "nlos2bas/report.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

// Atomic so that a handler installed while workers report is seen whole.
std::atomic<ReportHandler> errorHandler{&ignoreReport};
std::atomic<ReportHandler> eventHandler{&ignoreReport};

struct ReportSettings {
  USHORT ident1 = 0;
  ULONG ident2 = 0;
  USHORT ident3 = 100;
  USHORT ident4 = 0;
  char text[kReportTextSettingMax + 1] = {};
  BYTE identTag = 0;
  char identName[kReportIdentNameMax + 1] = {};
  ULONG values[3] = {};
};
constinit ReportSettings settings;

ULONG now() { return static_cast<ULONG>(std::time(nullptr)); }

// The part of a path after its last backslash or slash.
const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

// Copies at most `max` characters of `source` (null: none) and a zero byte;
// returns the number of characters stored.
std::size_t storeText(char* target, const char* source, std::size_t max) {
  const std::size_t length = source == nullptr ? 0 : strnlen(source, max);
  if (length > 0) std::memcpy(target, source, length);
  target[length] = '\0';
  return length;
}

// Appends message strings to a record's text, as long as `next` gives one,
// fewer than nine are taken and there is room. The message that crosses the
// end of text is cut so that its zero byte is the last byte of text.
template <class Record, class NextMessage>
void packMessages(Record& record, NextMessage next) {
  record.messageCount = 0;
  for (std::size_t i = 0; i < kReportMessageMax; ++i) {
    record.messageOffsets[i] = 0;
    record.messages[i] = nullptr;
  }
  while (record.messageCount < kReportMessageMax) {
    const char* message = next();
    if (message == nullptr) break;
    const std::size_t used = record.textLength;
    const std::size_t room = kReportTextSize - used;
    const std::size_t size = std::min(strnlen(message, room) + 1, room);
    if (size == 0) break;
    char* place = record.text + used;
    std::memcpy(place, message, size - 1);
    place[size - 1] = '\0';
    record.messageOffsets[record.messageCount] = static_cast<USHORT>(used);
    record.messages[record.messageCount] = place;
    record.textLength = static_cast<USHORT>(used + size);
    ++record.messageCount;
  }
}

template <class NextMessage>
void buildError(ErrorReport& record, const char* file, const char* function, ULONG line,
                USHORT code, ULONG origin, ULONG causeCode, ULONG causeOrigin, NextMessage next) {
  record = ErrorReport{};  // bytes past textLength read as zeros, not stack leftovers
  record.code = code;
  record.origin = origin;
  record.time = now();
  record.line = line;
  record.causeCode = causeCode;
  record.causeOrigin = causeOrigin;
  record.fileOffset = 0;
  record.file = record.text;
  const std::size_t fileLength =
      storeText(record.text, file == nullptr ? nullptr : baseName(file), kReportFileNameMax);
  record.functionOffset = static_cast<USHORT>(fileLength + 1);
  record.function = record.text + record.functionOffset;
  const std::size_t functionLength =
      storeText(record.text + record.functionOffset, function, kReportFunctionMax);
  record.textLength = static_cast<USHORT>(record.functionOffset + functionLength + 1);
  packMessages(record, next);
}

// A text address from an offset; null when the offset lies outside text.
const char* textAt(const char* text, USHORT offset) {
  return offset < kReportTextSize ? text + offset : nullptr;
}

LONG callHandler(const std::atomic<ReportHandler>& handler, const void* record, ULONG size) {
  return handler.load(std::memory_order_acquire)(static_cast<const BYTE*>(record), size);
}

ReportHandler install(std::atomic<ReportHandler>& slot, ReportHandler handler) {
  return slot.exchange(handler != nullptr ? handler : &ignoreReport, std::memory_order_acq_rel);
}

}  // namespace

LONG ignoreReport(const BYTE* /*record*/, ULONG /*size*/) { return 0; }

ReportHandler setErrorReportHandler(ReportHandler handler) {
  return install(errorHandler, handler);
}
ReportHandler setEventReportHandler(ReportHandler handler) {
  return install(eventHandler, handler);
}

void buildErrorReport(ErrorReport& record, const char* file, const char* function, ULONG line,
                      USHORT code, ULONG origin, ULONG causeCode, ULONG causeOrigin,
                      const char* const* messages, std::size_t count) {
  std::size_t taken = 0;
  buildError(record, file, function, line, code, origin, causeCode, causeOrigin,
             [&]() -> const char* { return taken < count ? messages[taken++] : nullptr; });
}

LONG reportError(const char* file, const char* function, ULONG line, USHORT code, ULONG origin,
                 ULONG causeCode, ULONG causeOrigin, ...) {
  ErrorReport record;
  std::va_list args;
  va_start(args, causeOrigin);
  buildError(record, file, function, line, code, origin, causeCode, causeOrigin,
             [&]() -> const char* { return va_arg(args, const char*); });
  va_end(args);
  return callHandler(errorHandler, &record, sizeof record);
}

LONG reportEvent(BYTE eventKind, USHORT eventCode, ULONG eventValue, ...) {
  EventReport record{};
  record.ident1 = settings.ident1;
  record.ident2 = settings.ident2;
  record.ident3 = settings.ident3;
  record.ident4 = settings.ident4;
  std::memcpy(record.identName, settings.identName, sizeof record.identName);
  record.identTag = settings.identTag;
  record.identExtra = 0;
  record.eventKind = eventKind;
  record.eventCode = eventCode;
  record.eventValue = eventValue;
  record.time = now();
  record.eventExtra = 0;
  record.textLength = 0;
  std::va_list args;
  va_start(args, eventValue);
  packMessages(record, [&]() -> const char* { return va_arg(args, const char*); });
  va_end(args);
  return callHandler(eventHandler, &record, sizeof record);
}

LONG forwardErrorReport(const ErrorReport* record) {
  return record == nullptr ? 0 : callHandler(errorHandler, record, sizeof *record);
}

LONG forwardEventReport(const EventReport* record) {
  return record == nullptr ? 0 : callHandler(eventHandler, record, sizeof *record);
}

namespace {

// Rebuilds the message addresses; a count above nine (a damaged record) is
// taken as nine so that nothing is written past the array.
template <class Record>
void fixMessages(Record& record) {
  for (std::size_t i = 0; i < kReportMessageMax; ++i) record.messages[i] = nullptr;
  const std::size_t count = std::min<std::size_t>(record.messageCount, kReportMessageMax);
  for (std::size_t i = 0; i < count; ++i) {
    record.messages[i] = textAt(record.text, record.messageOffsets[i]);
  }
}

}  // namespace

void fixErrorReport(ErrorReport* record) {
  if (record == nullptr) return;
  fixMessages(*record);
  record->file = textAt(record->text, record->fileOffset);
  record->function = textAt(record->text, record->functionOffset);
}

void fixEventReport(EventReport* record) {
  if (record != nullptr) fixMessages(*record);
}

void setReportIdentity(USHORT ident1, USHORT ident2, USHORT ident3) {
  settings.ident1 = ident1;
  settings.ident2 = ident2;
  settings.ident3 = ident3;
}

void setReportText(USHORT ident4, const char* text) {
  settings.ident4 = ident4;
  storeText(settings.text, text, kReportTextSettingMax);
}

void setReportName(BYTE identTag, const char* text) {
  settings.identTag = identTag;
  storeText(settings.identName, text, kReportIdentNameMax);
}

void setReportValues(ULONG value1, ULONG value2, ULONG value3) {
  settings.values[0] = value1;
  settings.values[1] = value2;
  settings.values[2] = value3;
}

const char* reportText() { return settings.text; }

void getReportValues(ULONG& value1, ULONG& value2, ULONG& value3) {
  value1 = settings.values[0];
  value2 = settings.values[1];
  value3 = settings.values[2];
}
