/*
 * Turns a format's name into a Format, sends a report to the matching writer, and holds the small
 * helpers the writers share, so that states, runs, periods and outages are worded and ordered
 * alike in them.
 */
#include "formats.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "localtime.h"

namespace report {

// The match is exact and minds case: "json" is found, "JSON" gives nothing, which the caller has
// to handle.
std::optional<Format> formatNamed(std::string_view name) {
  if (name == "text") return Format::kText;
  if (name == "json") return Format::kJson;
  if (name == "html") return Format::kHtml;
  if (name == "csv") return Format::kCsv;
  if (name == "prom") return Format::kProm;
  return std::nullopt;
}

void write(Format format, const Report& report, std::ostream& out) {
  // There is no default, so a compiler that checks enum switches can point out a format that was
  // added but not handled.
  switch (format) {
    case Format::kText:
      return writeText(report, out);
    case Format::kJson:
      return writeJson(report, out);
    case Format::kHtml:
      return writeHtml(report, out);
    case Format::kCsv:
      return writeCsv(report, out);
    case Format::kProm:
      return writeProm(report, out);
  }
}

const char* stateName(HostState state) {
  switch (state) {
    case HostState::kUp:
      return "up";
    case HostState::kDown:
      return "down";
    case HostState::kUnknown:
      break;
  }
  return "unknown";
}

// The text carries on a sentence that the caller begins with the run's start, so it has no capital
// and no full stop.
std::string runNote(const Run& run) {
  if (run.stopped) return {};
  if (run.end) return "ended without a stop line, last line at " + plainTime(run.lastLine);
  return "has no stop line yet, last line at " + plainTime(run.lastLine);
}

const char* periodName(const Step& step) {
  switch (step.unit) {
    case Step::Unit::kWeek:
      return "week";
    case Step::Unit::kMonth:
      return "month";
    default:
      return "day";
  }
}

std::string periodLabel(std::time_t when, const Step& step) {
  // Rounds down to the start of the period first, so every time within a period gets the same
  // label.
  return stepLabel(stepFloor(when, step), step, false);
}

// The entries point into the report, which must outlive the list. Hosts are gathered in report
// order and the sort is stable, so outages that start in the same second stay in that order.
std::vector<ListedOutage> outagesInTimeOrder(const Report& report) {
  std::vector<ListedOutage> listed;
  for (const HostReport& host : report.hosts) {
    for (const Outage& outage : host.outages) listed.push_back({&outage, &host});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const ListedOutage& a, const ListedOutage& b) {
    return a.outage->start < b.outage->start;
  });
  return listed;
}

void writeNumber(std::ostream& out, double value) {
  // The shortest form of a double takes at most 24 characters, so 64 always suffice and the result
  // needs no check.
  std::array<char, 64> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  out.write(text.data(), result.ptr - text.data());
}

std::optional<double> availabilityOf(const Bucket& bucket) {
  // Unknown time is not part of the sum: 90 seconds up and 10 down give 0.9, however long the rest
  // was.
  const long long watched = bucket.upSeconds + bucket.downSeconds;
  if (watched <= 0) return std::nullopt;
  return static_cast<double>(bucket.upSeconds) / static_cast<double>(watched);
}

}  // namespace report
