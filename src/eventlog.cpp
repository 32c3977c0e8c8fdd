#include "eventlog.h"

#include <algorithm>

#include "hosttext.h"

namespace {

void writeMarkLine(std::FILE* log, const char* what, std::time_t now) {
  std::tm local{};
  char text[26];  // asctime's 24 characters, its line end and a NUL
  localtime_r(&now, &local);
  asctime_r(&local, text);
  std::fprintf(log, "--------------- KARVO %s at %24.24s -------------\n", what, text);
}

}  // namespace

void writeStartLine(std::FILE* log, std::time_t now) { writeMarkLine(log, "started", now); }

void writeStopLine(std::FILE* log, std::time_t now) { writeMarkLine(log, "stopped", now); }

namespace {

// The 24 characters of asctime for `when` in local time. Written here rather
// than by asctime_r so that a time whose year has more than four digits, or
// that localtime cannot convert, still gives text and never overflows.
struct TimeText {
  char text[64] = "???";
};

TimeText timeText(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  TimeText result;
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return result;
  std::snprintf(result.text, sizeof result.text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld",
                kDays[local.tm_wday % 7], kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<long long>(local.tm_year) + 1900);
  return result;
}

std::size_t lineLength(int written) {
  if (written < 0) return 0;
  return std::min(static_cast<std::size_t>(written), kEventLineMax - 1);
}

// The name as the log shows it: only its first 26 characters are printed.
struct ShownName {
  explicit ShownName(const char* name) { copyShown(name, text, sizeof text); }
  char text[27];
};

}  // namespace

std::size_t formatDisappearLine(char (&line)[kEventLineMax], const char* name, std::time_t since,
                                LONG sockErrno) {
  const TimeText time = timeText(since);
  const ShownName shown(name);
  if (sockErrno == 0) {
    return lineLength(std::snprintf(line, sizeof line, "host %26.26s  DISappear on  %24.24s\n",
                                    shown.text, time.text));
  }
  return lineLength(std::snprintf(line, sizeof line,
                                  "host %26.26s  DISappear on  %24.24s : sock_errno = %d\n",
                                  shown.text, time.text, static_cast<int>(sockErrno)));
}

std::size_t formatAppearLine(char (&line)[kEventLineMax], const char* name, std::time_t when) {
  return lineLength(std::snprintf(line, sizeof line, "host %26.26s     appear on  %24.24s\n",
                                  ShownName(name).text, timeText(when).text));
}

bool writeEventLine(std::FILE* log, const char* line, std::size_t length) {
  // The stream is unbuffered: one fwrite is one write to the file.
  const std::size_t written = std::fwrite(line, 1, length, log);
  return std::fflush(log) == 0 && written == length;
}
