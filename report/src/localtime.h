// Local wall-clock time (the zone of TZ) to seconds and back. The log has no
// zone, so its times are read in the zone the report runs in.
#pragma once

#include <array>
#include <ctime>
#include <optional>
#include <string>

#include "logline.h"

namespace report {

// Converts log times to seconds. The C library re-reads the zone on every
// conversion, which costs more than the rest of a line's work, so each hour
// is converted once and the minutes and seconds are added; an hour with a
// zone change inside it is converted second by second.
class LocalTimeReader {
 public:
  // Nothing when the time does not exist in the zone's range of time_t.
  std::optional<std::time_t> toSeconds(const CivilTime& when);

 private:
  struct Hour {
    long long key = -1;
    std::time_t start = 0;
    bool regular = false;  // one offset from :00:00 to :59:59
  };
  static constexpr std::size_t kHours = 64;
  std::array<Hour, kHours> hours_{};
};

// Local fields to seconds, without a cache; fields out of range carry over
// (month 13 is January of the next year, day 0 the last of the month
// before). Nothing when the time cannot be represented.
std::optional<std::time_t> fromCivil(const CivilTime& when);

// Plain seconds to local fields; the fields are zero when the time cannot be
// shown.
CivilTime toCivil(std::time_t when);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" with the zone's offset at that time.
std::string isoTime(std::time_t when);

// The same text for many times: the local day around the last time is kept,
// so that times close together cost no conversion each.
class IsoTimeWriter {
 public:
  static constexpr std::size_t kLength = 25;
  // Writes kLength characters, no NUL.
  void write(std::time_t when, char* text);

 private:
  std::time_t dayStart_ = 0;
  bool valid_ = false;
  std::string dayText_;     // "YYYY-MM-DDT", the time of day follows
  std::string offsetText_;  // "+HH:MM"
};

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string plainTime(std::time_t when);

// "3d 04:05:06", "04:05:06" for lengths below a day.
std::string duration(long long seconds);

// The current time: the default end of the window and the base of "-7d".
std::time_t now();

}  // namespace report
