/*
 * Turns a step into boundaries in local time, and a window into pieces between them. stepFloor
 * finds the boundary at or before a moment and stepNext moves on from one boundary to the next;
 * cutWindow chains the two. stepFor picks a step by estimating the number of pieces without
 * cutting anything. Steps below a day are worked out in seconds, longer ones by changing the date
 * fields and converting back.
 */
#include "calendar.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "localtime.h"

namespace report {

namespace {

using Unit = Step::Unit;

constexpr long long kDay = 86400;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long long daysFromCivil(int year, int month, int day) {
  // Counting years from March puts the leap day last, so it shifts no other day of its year. For
  // 1970-01-01 this gives day 306 of year 1969, which is day 135080 of era 4, and 4 * 146097 +
  // 135080 - 719468 is 0.
  const int y = month <= 2 ? year - 1 : year;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yearOfEra = y - era * 400;
  const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Monday 0 .. Sunday 6.
int daysSinceMonday(const CivilTime& date) {
  const long long days = daysFromCivil(date.year, date.month, date.day);
  // The remainder of a negative number is negative in C++, so 7 is added: day -4 gives -1, then 6,
  // a Sunday.
  return static_cast<int>(((days + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

long long unitSeconds(Unit unit) {
  switch (unit) {
    case Unit::kSecond:
      return 1;
    case Unit::kMinute:
      return 60;
    case Unit::kHour:
      return 3600;
    case Unit::kDay:
      return kDay;
    case Unit::kWeek:
      return 7 * kDay;
    case Unit::kMonth:
      return 30 * kDay;
    case Unit::kYear:
      return 365 * kDay;
  }
  return kDay;
}

// Relies on the units being declared from finest to coarsest.
bool belowDay(Step step) { return step.unit <= Unit::kHour; }

// Seconds since the local midnight of `fields`.
long long secondOfDay(const CivilTime& fields) {
  return fields.hour * 3600LL + fields.minute * 60LL + fields.second;
}

// The next day, week, month or year boundary after `boundary`.
std::time_t calendarNext(std::time_t boundary, Step step) {
  const std::time_t nominal = boundary + static_cast<std::time_t>(step.nominalSeconds());
  CivilTime fields = toCivil(boundary);
  // A year of 0 is taken as a failed conversion, and the nominal length stands in for the
  // calendar.
  if (fields.year == 0) return nominal;
  fields.hour = fields.minute = fields.second = 0;
  switch (step.unit) {
    case Unit::kDay:
      // The day or month may now exceed its range, such as month 13; fromCivil has to carry it
      // over.
      fields.day += step.count;
      break;
    case Unit::kWeek:
      fields.day += 7 * step.count;
      break;
    case Unit::kMonth:
      fields.month += step.count;
      fields.day = 1;
      break;
    default:
      fields.year += step.count;
      fields.month = 1;
      fields.day = 1;
      break;
  }
  return fromCivil(fields).value_or(nominal);
}

}  // namespace

long long Step::nominalSeconds() const { return unitSeconds(unit) * count; }

std::time_t stepFloor(std::time_t when, Step step) {
  const CivilTime fields = toCivil(when);
  if (fields.year == 0) return when;
  // With 15 minute steps 09:37:20 is second 34640 of the day; the remainder by 900 is 440, which
  // leads back to 09:30:00.
  if (belowDay(step)) {
    // Steps below a day divide it, so they repeat from midnight on.
    return when - static_cast<std::time_t>(secondOfDay(fields) % step.nominalSeconds());
  }
  CivilTime start{fields.year, fields.month, fields.day, 0, 0, 0};
  switch (step.unit) {
    case Unit::kWeek:
      start.day -= daysSinceMonday(fields);
      break;
    case Unit::kMonth:
      // Months count from 1, so with steps of three months August gives 7 % 3 = 1 and goes back to
      // July.
      start.month -= (fields.month - 1) % step.count;
      start.day = 1;
      break;
    case Unit::kYear:
      start.year -= fields.year % step.count;
      start.month = 1;
      start.day = 1;
      break;
    default:
      break;
  }
  const std::time_t floor = fromCivil(start).value_or(when);
  // Keeps the result from lying after the moment it was asked for.
  return std::min(floor, when);
}

std::time_t stepNext(std::time_t boundary, Step step) {
  // If summer time begins between midnight and 06:00, six hours after midnight is 07:00, and
  // stepFloor brings it back to 06:00.
  const std::time_t nominal = boundary + static_cast<std::time_t>(step.nominalSeconds());
  // Below a day: back onto the step's grid when summer time shifted it.
  const std::time_t next = belowDay(step) ? stepFloor(nominal, step) : calendarNext(boundary, step);
  // Where an hour repeats, flooring can land on the old boundary again; the nominal step then
  // keeps cutWindow's loop moving.
  return next > boundary ? next : nominal;
}

std::vector<std::time_t> cutWindow(const Window& window, Step step) {
  std::vector<std::time_t> edges;
  if (window.until <= window.since) return edges;
  edges.push_back(window.since);
  // Starts from the first boundary after the window's start, so the outer pieces may be partial:
  // 09:37 to 10:10 in 15 minute steps gives the edges 09:37, 09:45, 10:00 and 10:10.
  for (std::time_t at = stepNext(stepFloor(window.since, step), step); at < window.until;
       at = stepNext(at, step)) {
    if (at > edges.back()) edges.push_back(at);
  }
  edges.push_back(window.until);
  return edges;
}

Step stepFor(const Window& window, std::size_t most, std::span<const Step> steps) {
  const long long length = std::max<long long>(0, window.until - window.since);
  // A day in hours is estimated as 24 + 2 = 26 pieces, so a limit of 25 moves on to two hours. The
  // list must not be empty, since its last step is the fallback.
  for (const Step step : steps) {
    // A partial piece at each end besides the whole ones.
    const long long pieces = length / step.nominalSeconds() + 2;
    if (pieces <= static_cast<long long>(most)) return step;
  }
  return steps.back();
}

std::span<const Step> timelineSteps() {
  // Static, so the returned span stays valid; stepFor depends on the order.
  static constexpr std::array<Step, 25> kSteps = {{
      {Unit::kSecond, 1},  {Unit::kSecond, 2},  {Unit::kSecond, 5},  {Unit::kSecond, 10},
      {Unit::kSecond, 15}, {Unit::kSecond, 30}, {Unit::kMinute, 1},  {Unit::kMinute, 2},
      {Unit::kMinute, 5},  {Unit::kMinute, 10}, {Unit::kMinute, 15}, {Unit::kMinute, 30},
      {Unit::kHour, 1},    {Unit::kHour, 2},    {Unit::kHour, 3},    {Unit::kHour, 6},
      {Unit::kHour, 12},   {Unit::kDay, 1},     {Unit::kWeek, 1},    {Unit::kMonth, 1},
      {Unit::kMonth, 3},   {Unit::kYear, 1},    {Unit::kYear, 5},    {Unit::kYear, 10},
      {Unit::kYear, 100},
  }};
  return kSteps;
}

std::string stepLabel(std::time_t when, Step step, bool withDate) {
  const CivilTime t = toCivil(when);
  char text[48];
  // withDate matters only below a day, as the coarser labels are dates already.
  switch (step.unit) {
    case Unit::kSecond:
      if (withDate) {
        std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", t.month, t.day, t.hour,
                      t.minute, t.second);
      } else {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
      }
      break;
    case Unit::kMinute:
    case Unit::kHour:
      if (withDate) {
        std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", t.month, t.day, t.hour, t.minute);
      } else {
        std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
      }
      break;
    case Unit::kDay:
    case Unit::kWeek:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
      break;
    case Unit::kMonth:
      std::snprintf(text, sizeof text, "%04d-%02d", t.year, t.month);
      break;
    case Unit::kYear:
      std::snprintf(text, sizeof text, "%04d", t.year);
      break;
  }
  return text;
}

double pieceOffset(const std::vector<std::time_t>& edges, std::time_t when) {
  if (edges.size() < 2 || when <= edges.front()) return 0.0;
  if (when >= edges.back()) return static_cast<double>(edges.size() - 1);
  const auto after = std::upper_bound(edges.begin(), edges.end(), when);
  // upper_bound found the first edge after the moment, so this piece has a length above zero and
  // the division is defined. With edges 0, 10, 30 the moment 20 gives 1 + 10 / 20 = 1.5.
  const std::size_t piece = static_cast<std::size_t>(after - edges.begin()) - 1;
  const double into = static_cast<double>(when - edges[piece]) /
                      static_cast<double>(edges[piece + 1] - edges[piece]);
  return static_cast<double>(piece) + into;
}

}  // namespace report
