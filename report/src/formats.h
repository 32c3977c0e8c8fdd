// The forms of a report. Each writes the whole report to `out`.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "summary.h"

namespace report {

enum class Format { kText, kJson, kHtml, kCsv, kProm };

std::optional<Format> formatNamed(std::string_view name);

// A table per host, then the outages of all hosts in time order.
void writeText(const Report& report, std::ostream& out);
// The fields tools rely on; see README.md.
void writeJson(const Report& report, std::ostream& out);
// One self-contained page: a summary, a timeline picture, the table of
// hosts and the longest outages.
void writeHtml(const Report& report, std::ostream& out);
// One outage a line; with --by, one host and period a line instead.
void writeCsv(const Report& report, std::ostream& out);
// The Prometheus text exposition format.
void writeProm(const Report& report, std::ostream& out);

void write(Format format, const Report& report, std::ostream& out);

const char* stateName(HostState state);

// What a run's end says about the data: empty for a run ended by its stop
// line; otherwise that it ended without one (karvo killed, power lost) or
// has none yet, with the time of its last line.
std::string runNote(const Run& run);

// "day", "week", "month" for --by, and the label of the period holding
// `when` ("2025-03-04", the Monday of a week, "2025-03").
const char* periodName(const Step& step);
std::string periodLabel(std::time_t when, const Step& step);

// One outage with its host, for the lists of all hosts' outages.
struct ListedOutage {
  const Outage* outage;
  const HostReport* host;
};
// Every host's outages in the order of their start.
std::vector<ListedOutage> outagesInTimeOrder(const Report& report);

// The shortest text that reads back as the same number.
void writeNumber(std::ostream& out, double value);

// up / (up + down) of one piece of time; nothing when it has neither.
std::optional<double> availabilityOf(const Bucket& bucket);

}  // namespace report
