// Error and event reports: byte-packed records handed to a process-wide
// handler.
//
// A report is built on the reporting thread's stack and the handler runs on
// that same thread, so handlers may run on several threads at once. The
// record lives only for the duration of the handler call: a handler copies
// what it wants to keep. Building a report never allocates memory and never
// fails: texts that are null become empty, texts that are too long are cut,
// and every string of a built record ends with a zero byte inside `text`.
//
// Layout: every field before the address fields keeps the offset of the
// 32-bit record; the address fields are as wide as a pointer, so on a 64-bit
// machine an ErrorReport is 519 bytes and an EventReport 528. The offsets are
// the content; the addresses are valid only where the record was built (a
// copied or received record gets them back from fixErrorReport or
// fixEventReport).
#pragma once

#include <cstddef>

#include "platform/export.h"
#include "platform/os2types.h"

NLOS2_API_BEGIN

inline constexpr std::size_t kReportTextSize = 384;
inline constexpr std::size_t kReportMessageMax = 9;
inline constexpr std::size_t kReportFileNameMax = 12;
inline constexpr std::size_t kReportFunctionMax = 127;
inline constexpr std::size_t kReportIdentNameMax = 20;
inline constexpr std::size_t kReportTextSettingMax = 32;

#pragma pack(push, 1)

struct ErrorReport {
  USHORT code;        // the reported status's code (1 in this system's reports)
  ULONG origin;       // its origin
  ULONG time;         // calendar seconds when the record was built
  ULONG line;         // source line of the reporting statement
  ULONG causeCode;    // code half of the status that caused the report
  ULONG causeOrigin;  // origin half of that status
  USHORT fileOffset;  // always 0
  USHORT functionOffset;
  BYTE messageCount;                         // 0..9
  USHORT messageOffsets[kReportMessageMax];  // entries from messageCount on are 0
  USHORT textLength;                         // bytes of text in use, at most 384
  char text[kReportTextSize];
  const char* file;
  const char* function;
  const char* messages[kReportMessageMax];  // entries from messageCount on are null
};

struct EventReport {
  USHORT ident1;
  ULONG ident2;
  USHORT ident3;
  USHORT ident4;
  char identName[kReportIdentNameMax + 1];
  BYTE identTag;
  ULONG identExtra;  // always 0
  BYTE eventKind;
  USHORT eventCode;
  ULONG eventValue;
  ULONG time;
  ULONG eventExtra;  // always 0
  BYTE messageCount;
  USHORT messageOffsets[kReportMessageMax];
  USHORT textLength;
  char text[kReportTextSize];
  const char* messages[kReportMessageMax];
};

#pragma pack(pop)

static_assert(offsetof(ErrorReport, origin) == 2);
static_assert(offsetof(ErrorReport, time) == 6);
static_assert(offsetof(ErrorReport, line) == 10);
static_assert(offsetof(ErrorReport, causeCode) == 14);
static_assert(offsetof(ErrorReport, causeOrigin) == 18);
static_assert(offsetof(ErrorReport, fileOffset) == 22);
static_assert(offsetof(ErrorReport, functionOffset) == 24);
static_assert(offsetof(ErrorReport, messageCount) == 26);
static_assert(offsetof(ErrorReport, messageOffsets) == 27);
static_assert(offsetof(ErrorReport, textLength) == 45);
static_assert(offsetof(ErrorReport, text) == 47);
static_assert(offsetof(ErrorReport, file) == 431);
static_assert(offsetof(ErrorReport, function) == 431 + sizeof(void*));
static_assert(offsetof(ErrorReport, messages) == 431 + 2 * sizeof(void*));
static_assert(sizeof(ErrorReport) == 431 + 11 * sizeof(void*));

static_assert(offsetof(EventReport, ident2) == 2);
static_assert(offsetof(EventReport, ident3) == 6);
static_assert(offsetof(EventReport, ident4) == 8);
static_assert(offsetof(EventReport, identName) == 10);
static_assert(offsetof(EventReport, identTag) == 31);
static_assert(offsetof(EventReport, identExtra) == 32);
static_assert(offsetof(EventReport, eventKind) == 36);
static_assert(offsetof(EventReport, eventCode) == 37);
static_assert(offsetof(EventReport, eventValue) == 39);
static_assert(offsetof(EventReport, time) == 43);
static_assert(offsetof(EventReport, eventExtra) == 47);
static_assert(offsetof(EventReport, messageCount) == 51);
static_assert(offsetof(EventReport, messageOffsets) == 52);
static_assert(offsetof(EventReport, textLength) == 70);
static_assert(offsetof(EventReport, text) == 72);
static_assert(offsetof(EventReport, messages) == 456);
static_assert(sizeof(EventReport) == 456 + 9 * sizeof(void*));

// Receives the address of a record and its size in bytes (sizeof the record
// type). The value it returns is passed back to the reporter.
using ReportHandler = LONG (*)(const BYTE* record, ULONG size);

// Drops the report; returns 0. The handler of both sides at start.
LONG ignoreReport(const BYTE* record, ULONG size);

// Install a handler (null installs ignoreReport); return the one before.
// Safe to call while other threads report: they see the old or the new one.
ReportHandler setErrorReportHandler(ReportHandler handler);
ReportHandler setEventReportHandler(ReportHandler handler);

// Builds an ErrorReport and hands it to the error-report handler; returns
// the handler's result. The message strings end with a null pointer; at most
// nine are taken and text that does not fit is cut.
LONG reportError(const char* file, const char* function, ULONG line, USHORT code, ULONG origin,
                 ULONG causeCode, ULONG causeOrigin, ...) __attribute__((sentinel));

// Builds an EventReport from the report settings and the arguments and hands
// it to the event-report handler; the message list ends as for reportError.
LONG reportEvent(BYTE eventKind, USHORT eventCode, ULONG eventValue, ...) __attribute__((sentinel));

// Builds a record in place without calling a handler. `messages` holds
// `count` strings; the first null among them ends the list.
void buildErrorReport(ErrorReport& record, const char* file, const char* function, ULONG line,
                      USHORT code, ULONG origin, ULONG causeCode, ULONG causeOrigin,
                      const char* const* messages, std::size_t count);

// Hand an existing record to the current handler; a null record calls
// nothing and gives 0.
LONG forwardErrorReport(const ErrorReport* record);
LONG forwardEventReport(const EventReport* record);

// Rebuild the address fields of a copied or received record from its offsets
// (null: nothing happens). Offsets that point outside `text` give null.
void fixErrorReport(ErrorReport* record);
void fixEventReport(EventReport* record);

// Report settings, copied into every event record. Set them up before other
// threads report: they are plain process-wide values read without a lock.
void setReportIdentity(USHORT ident1, USHORT ident2, USHORT ident3);
void setReportText(USHORT ident4, const char* text);  // keeps at most 32 characters
void setReportName(BYTE identTag, const char* text);  // keeps at most 20 characters
void setReportValues(ULONG value1, ULONG value2, ULONG value3);

// The settings that no record carries.
const char* reportText();
void getReportValues(ULONG& value1, ULONG& value2, ULONG& value3);

NLOS2_API_END
