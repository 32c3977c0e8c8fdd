// The monitor's console printer for the library's error reports: each report
// becomes one numbered line on the error stream.
#pragma once

#include <atomic>
#include <cstddef>

#include "nlos2bas/report.h"

// Reports printed so far; the first report is numbered 1.
extern std::atomic<LONG> reportCount;

// Room for the longest line formatReportLine can produce.
inline constexpr std::size_t kReportLineMax = 1024;

// The error-report handler: numbers the report and writes its line to the
// error stream in one write, so lines from several threads never mix and no
// number is lost or given twice. Returns 0 when the whole line was written,
// -1 otherwise. The length is not used.
LONG printReport(const BYTE* record, ULONG length);

// Formats report number `number` as one line ending in "\n" into `line`
// (kReportLineMax bytes); returns its length. Strings are found through the
// record's offsets and never read past its text, so a copied or damaged
// record prints safely.
std::size_t formatReportLine(const ErrorReport& record, LONG number, char* line);
