/*
 * Turns one line of the log into a LogLine by matching its fixed layout character for character.
 * parseLogLine picks the form by prefix and hands over to hostLine or banner, which cut the fields
 * at known positions and leave the time to parseAsctime. A line that deviates anywhere yields a
 * default LogLine, not a partly filled one. Nothing is kept between calls.
 */
#include "logline.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace report {

namespace {

constexpr std::string_view kStartPrefix = "--------------- KARVO started at ";
constexpr std::string_view kStopPrefix = "--------------- KARVO stopped at ";
constexpr std::string_view kBannerSuffix = " -------------";
constexpr std::string_view kHostPrefix = "host ";
// This and the next text must have the same length, 16 characters, since hostLine cuts out one
// span and compares it with both. The blanks are part of the match.
constexpr std::string_view kAppearWord = "     appear on  ";
constexpr std::string_view kDisappearWord = "  DISappear on  ";
constexpr std::string_view kCausePrefix = " : sock_errno = ";
constexpr std::size_t kNameWidth = 26;
constexpr std::size_t kTimeWidth = 24;

// Used just to check that the word is a weekday; in kMonths below the position also gives the
// month.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at text[at..at+width), the first of them optionally a blank (the
// day of the month is printed as " 4").
std::optional<int> number(std::string_view text, std::size_t at, std::size_t width,
                          bool leadingBlank = false) {
  // The caller must make sure the text reaches at + width, as the index is not checked here.
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    // Accepted in the first place alone: " 4" gives 4, while two blanks fail at the second.
    if (i == 0 && leadingBlank && c == ' ') continue;
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

template <std::size_t N>
std::optional<int> indexOf(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == word) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` runs from 1 to 12; anything else would index outside the table. 2000 is a leap year,
// 1900 is not.
int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDaysIn = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDaysIn[static_cast<std::size_t>(month - 1)];
}

LogLine banner(std::string_view text, LineKind kind, std::string_view prefix) {
  // The exact length comes first, so that the time can be cut out safely between prefix and
  // suffix. The caller has already matched the prefix.
  if (text.size() != prefix.size() + kTimeWidth + kBannerSuffix.size()) return {};
  if (!text.ends_with(kBannerSuffix)) return {};
  const auto when = parseAsctime(text.substr(prefix.size(), kTimeWidth));
  if (!when) return {};
  return LogLine{kind, {}, *when, std::nullopt};
}

std::optional<int> cause(std::string_view suffix) {
  if (!suffix.starts_with(kCausePrefix)) return std::nullopt;
  const std::string_view digits = suffix.substr(kCausePrefix.size());
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the rest of the text: " : sock_errno = 110" gives 110, but trailing
  // characters, no digits at all or a value too large for int give nothing.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

LogLine hostLine(std::string_view text) {
  // With a prefix of 5 and a name field of 26, the word starts at 31, the time at 47, and the
  // fixed part ends at 71.
  constexpr std::size_t kWordAt = kHostPrefix.size() + kNameWidth;
  constexpr std::size_t kTimeAt = kWordAt + kAppearWord.size();
  constexpr std::size_t kLength = kTimeAt + kTimeWidth;
  if (text.size() < kLength) return {};
  const std::string_view word = text.substr(kWordAt, kAppearWord.size());
  LineKind kind = LineKind::kOther;
  if (word == kAppearWord) kind = LineKind::kAppear;
  if (word == kDisappearWord) kind = LineKind::kDisappear;
  if (kind == LineKind::kOther) return {};

  std::string_view name = text.substr(kHostPrefix.size(), kNameWidth);
  // The name is padded on the left, so leading blanks are dropped; a field of nothing but blanks
  // is no host line.
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  name.remove_prefix(first);

  const auto when = parseAsctime(text.substr(kTimeAt, kTimeWidth));
  if (!when) return {};
  LogLine line{kind, name, *when, std::nullopt};
  const std::string_view suffix = text.substr(kLength);
  if (suffix.empty()) return line;
  // A cause may follow a disappearance but not an appearance. A suffix that is not a well-formed
  // cause rejects the whole line.
  if (kind != LineKind::kDisappear) return {};
  line.sockErrno = cause(suffix);
  if (!line.sockErrno) return {};
  return line;
}

}  // namespace

std::optional<CivilTime> parseAsctime(std::string_view text) {
  // "Www Mmm dd hh:mm:ss yyyy"
  if (text.size() != kTimeWidth) return std::nullopt;
  // The length check above makes these positions, and those read by number() below, valid.
  if (text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
      text[19] != ' ') {
    return std::nullopt;
  }
  // The weekday must be a known name, but it is not compared with the date.
  if (!indexOf(kDays, text.substr(0, 3))) return std::nullopt;
  const auto month = indexOf(kMonths, text.substr(4, 3));
  const auto day = number(text, 8, 2, true);
  const auto hour = number(text, 11, 2);
  const auto minute = number(text, 14, 2);
  const auto second = number(text, 17, 2);
  const auto year = number(text, 20, 4);
  if (!month || !day || !hour || !minute || !second || !year) return std::nullopt;
  CivilTime when{*year, *month + 1, *day, *hour, *minute, *second};
  // The month comes from a table index, so it is within the range daysInMonth needs. "Feb 29"
  // passes for 2024 and fails for 2023.
  if (when.day < 1 || when.day > daysInMonth(when.year, when.month)) return std::nullopt;
  // Second 60 is let through, as a leap second is written that way.
  if (when.hour > 23 || when.minute > 59 || when.second > 60) return std::nullopt;
  return when;
}

LogLine parseLogLine(std::string_view text) {
  // A carriage return left from a CRLF line end would upset the exact length checks, so it goes
  // before anything is matched.
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.starts_with(kHostPrefix)) return hostLine(text);
  if (text.starts_with(kStartPrefix)) return banner(text, LineKind::kStart, kStartPrefix);
  if (text.starts_with(kStopPrefix)) return banner(text, LineKind::kStop, kStopPrefix);
  return {};
}

}  // namespace report
