/*
 * Converts between local wall-clock fields and seconds through the C library's mktime and
 * localtime_r, and formats the results. The plain functions convert afresh on each call, while
 * LocalTimeReader keeps hours and IsoTimeWriter keeps one day, so that runs of close times need
 * arithmetic alone. Both caches first test that the zone's offset is steady over the span they
 * keep and fall back to full conversion when it is not. They hold state without locking, so one
 * object must not be shared between threads.
 */
#include "localtime.h"

#include <chrono>
#include <cstdio>

namespace report {

namespace {

std::optional<std::time_t> convert(const CivilTime& when) {
  std::tm fields{};
  // The C library counts years from 1900 and months from 0: March 2024 is passed as 124 and 2.
  fields.tm_year = when.year - 1900;
  fields.tm_mon = when.month - 1;
  fields.tm_mday = when.day;
  fields.tm_hour = when.hour;
  fields.tm_min = when.minute;
  fields.tm_sec = when.second;
  fields.tm_isdst = -1;  // the zone decides whether summer time applies
  fields.tm_wday = -1;   // stays so when the conversion fails
  const std::time_t seconds = std::mktime(&fields);
  // -1 is also a valid time (one second before 1970); the fields tell apart.
  if (seconds == static_cast<std::time_t>(-1) && fields.tm_wday < 0) return std::nullopt;
  return seconds;
}

std::tm localFields(std::time_t when, bool& ok) {
  std::tm fields{};
  ok = localtime_r(&when, &fields) != nullptr;
  return fields;
}

// Offset from UTC in seconds of the local fields for `when`.
long offsetOf(const std::tm& fields) { return fields.tm_gmtoff; }

}  // namespace

std::optional<std::time_t> LocalTimeReader::toSeconds(const CivilTime& when) {
  // A distinct number per hour as long as the fields are in calendar range. Neighbouring hours of
  // a day have neighbouring keys and so fall into different slots; two hours that share a slot
  // merely replace each other.
  const long long key =
      ((static_cast<long long>(when.year) * 12 + when.month) * 32 + when.day) * 24 + when.hour;
  Hour& hour = hours_[static_cast<std::size_t>(key) % kHours];
  if (hour.key != key) {
    CivilTime first = when;
    first.minute = 0;
    first.second = 0;
    CivilTime last = when;
    last.minute = 59;
    last.second = 59;
    const auto start = convert(first);
    const auto end = convert(last);
    hour.key = key;
    hour.start = start.value_or(0);
    // Both ends must convert and lie 3599 seconds apart. A zone change inside the hour breaks that
    // distance, and adding minutes to the start would then give wrong times.
    hour.regular = start && end && *end - *start == 3599;
  }
  if (!hour.regular) return convert(when);
  // At 12 minutes 34 seconds past the hour this adds 754.
  return hour.start + when.minute * 60 + when.second;
}

std::optional<std::time_t> fromCivil(const CivilTime& when) { return convert(when); }

CivilTime toCivil(std::time_t when) {
  bool ok = false;
  const std::tm fields = localFields(when, ok);
  if (!ok) return {};
  return CivilTime{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                   fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

std::string isoTime(std::time_t when) {
  bool ok = false;
  const std::tm fields = localFields(when, ok);
  // As long as a real result, 25 characters, because IsoTimeWriter cuts the text at fixed
  // positions.
  if (!ok) return "0000-00-00T00:00:00+00:00";
  const long offset = offsetOf(fields);
  // The sign is printed apart from the number, otherwise an offset of -1800 would lose it in the
  // zero hours; it comes out as "-00:30".
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                fields.tm_min, fields.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600,
                magnitude / 60 % 60);
  return text;
}

void IsoTimeWriter::write(std::time_t when, char* text) {
  // `text` needs room for kLength characters. A day found irregular leaves valid_ false, so the
  // next call converts again.
  if (!valid_ || when < dayStart_ || when - dayStart_ >= 86400) {
    const std::string full = isoTime(when);
    const CivilTime fields = toCivil(when);
    dayStart_ = when - (fields.hour * 3600 + fields.minute * 60 + fields.second);
    // Only a day of 24 hours with one offset throughout is written by
    // arithmetic; the day of a zone change is converted time by time.
    const std::string first = isoTime(dayStart_);
    // On a day of 23 hours this second already has the next date; on one of 25 the date agrees but
    // the offset differs. Either way the comparison below fails.
    const std::string last = isoTime(dayStart_ + 86399);
    valid_ = first.substr(19) == full.substr(19) && last.substr(19) == full.substr(19) &&
             first.substr(0, 11) == full.substr(0, 11) && last.substr(0, 11) == full.substr(0, 11);
    dayText_ = full.substr(0, 11);
    offsetText_ = full.substr(19);
    if (!valid_) {
      full.copy(text, kLength);
      return;
    }
  }
  // For example 45296 seconds into the day gives 12, 34 and 56.
  const long long inDay = static_cast<long long>(when - dayStart_);
  const auto two = [](char* at, long long value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  dayText_.copy(text, 11);
  two(text + 11, inDay / 3600);
  text[13] = ':';
  two(text + 14, inDay / 60 % 60);
  text[16] = ':';
  two(text + 17, inDay % 60);
  offsetText_.copy(text + 19, 6);
}

// Carries no offset, so the two passes through an hour repeated by a zone change read the same. A
// time that cannot be converted comes out as zeros.
std::string plainTime(std::time_t when) {
  const CivilTime t = toCivil(when);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Negative lengths count as zero. 273906 seconds are 3 days and 14706 seconds, which gives "3d
// 04:05:06".
std::string duration(long long seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  const long long days = seconds / 86400;
  const long long rest = seconds % 86400;
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", days, rest / 3600,
                  rest / 60 % 60, rest % 60);
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", rest / 3600, rest / 60 % 60,
                  rest % 60);
  }
  return text;
}

std::time_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

}  // namespace report
