// The lines of karvo.log, recognised one at a time. This is the one place
// that says what a line looks like; what the lines mean over time is in
// timeline.h.
#pragma once

#include <optional>
#include <string_view>

namespace report {

// A wall-clock time as a line shows it, not yet placed in a time zone.
struct CivilTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 0..60, a leap second is accepted as printed
};

enum class LineKind {
  kStart,      // "--------------- KARVO started at <time> -------------"
  kStop,       // "--------------- KARVO stopped at <time> -------------"
  kAppear,     // "host <name in 26>     appear on  <time>"
  kDisappear,  // "host <name in 26>  DISappear on  <time>[ : sock_errno = N]"
  kOther,      // anything else: skipped and counted
};

struct LogLine {
  LineKind kind = LineKind::kOther;
  std::string_view host;  // the name with its padding removed; views the parsed text
  CivilTime when;
  std::optional<int> sockErrno;  // only on a disappear line that names a cause
};

// The 24 characters asctime writes, e.g. "Tue Mar  4 09:00:00 2003". Returns
// nothing unless every field is in range and the day exists in its month.
std::optional<CivilTime> parseAsctime(std::string_view text);

// One line without its line end; a trailing carriage return is allowed.
LogLine parseLogLine(std::string_view text);

}  // namespace report
