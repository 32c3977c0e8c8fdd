/*
 * Prints the report as plain text for a terminal. writeText() writes the headline and the notes on
 * runs, then measures the widest host name once and passes that width to the host table, the
 * period table and the outage list, so their host columns are equally wide. Hosts keep the
 * report's own order here. The period table and the outage list start with their own blank line
 * and print nothing when there is nothing to show.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "escape.h"
#include "formats.h"
#include "localtime.h"

namespace report {

namespace {

// Text longer than the width is kept whole and pushes the row to the right; nothing is cut. Widths
// count bytes.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string rightAligned(const std::string& text, std::size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// No percent sign, as the column head has it; "100.000" just fills the 7 columns the tables give
// it.
std::string percent(const std::optional<double>& ratio) {
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", *ratio * 100.0);
  return text;
}

std::string optionalDuration(const std::optional<long long>& seconds) {
  return seconds ? duration(*seconds) : "-";
}

// A host name for the terminal: control characters could move the cursor or
// change colours, so they are shown as '?'.
std::string shown(const std::string& host) {
  std::string text = validUtf8(host);
  for (char& c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 from a UTF-8 letter would be
    // negative, so less than 0x20, and turn into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// Prints a line just for runs with something to say, so properly stopped runs appear only in the
// headline's count.
void runs(const Report& report, std::ostream& out) {
  for (const Run& run : report.runs) {
    if (run.stopped) continue;
    const std::string note = runNote(run);
    if (!note.empty()) out << "run " << plainTime(run.start) << ' ' << note << '\n';
  }
}

void hosts(const Report& report, std::ostream& out, std::size_t width) {
  // The spacing of this head mirrors the widths below: two blanks, then 7, 7 and four times 11
  // columns. Change both together.
  out << padded("host", width)
      << "  avail %  outages    down time      longest         MTTR         MTBF  now\n";
  for (const HostReport& host : report.hosts) {
    out << padded(shown(host.host), width) << "  " << rightAligned(percent(host.availability()), 7)
        << "  " << rightAligned(std::to_string(host.outages.size()), 7) << "  "
        << rightAligned(duration(host.downSeconds), 11) << "  "
        << rightAligned(duration(report.longestOutage(host)), 11) << "  "
        << rightAligned(optionalDuration(host.mttrSeconds()), 11) << "  "
        << rightAligned(optionalDuration(host.mtbfSeconds()), 11) << "  " << stateName(host.state)
        << '\n';
  }
}

// One row for each host and period, with the host name repeated so that every row can be read or
// filtered alone. Ten columns fit a label such as "2025-03-04".
void periods(const Report& report, std::ostream& out, std::size_t width) {
  if (!report.layout.periods) return;
  out << "\navailability by " << periodName(*report.layout.periods) << '\n'
      << padded("host", width) << "  " << padded("period", 10)
      << "  avail %  outages    down time\n";
  for (const HostReport& host : report.hosts) {
    for (std::size_t piece = 0; piece < host.periods.size(); ++piece) {
      const Bucket& bucket = host.periods[piece];
      out << padded(shown(host.host), width) << "  "
          << padded(periodLabel(host.periods.start(piece), *report.layout.periods), 10) << "  "
          << rightAligned(percent(availabilityOf(bucket)), 7) << "  "
          << rightAligned(std::to_string(bucket.outages), 7) << "  "
          << rightAligned(duration(bucket.downSeconds), 11) << '\n';
    }
  }
}

void outages(const Report& report, std::ostream& out, std::size_t width) {
  const std::vector<ListedOutage> listed = outagesInTimeOrder(report);
  if (listed.empty()) return;
  out << "\noutages\n"
      << padded("start", 21) << padded("end", 21) << rightAligned("length", 11) << "  "
      << padded("host", width) << "  cause\n";
  for (const ListedOutage& each : listed) {
    const Outage& outage = *each.outage;
    out << padded(plainTime(outage.start), 21)
        << padded(outage.end ? plainTime(*outage.end) : "(still down)", 21)
        << rightAligned(duration(report.seconds(outage)), 11) << "  ";
    // The name is padded only when a cause follows, which avoids trailing blanks.
    if (outage.sockErrno) {
      out << padded(shown(each.host->host), width) << "  sock_errno " << *outage.sockErrno;
    } else {
      out << shown(each.host->host);
    }
    out << '\n';
  }
}

}  // namespace

void writeText(const Report& report, std::ostream& out) {
  const Window& window = report.window;
  out << "karvo-report " << plainTime(window.since) << " .. " << plainTime(window.until) << "  "
      << report.runs.size() << (report.runs.size() == 1 ? " run" : " runs")
      << ", skipped lines: " << report.skippedLines << '\n';
  runs(report, out);
  out << '\n';
  // Four is the length of the head "host", so names of three letters still get a column of 4,
  // while a longest name of 9 bytes gives 9.
  std::size_t width = 4;
  // Measures the name as shown() prints it, since cleaning it up may change its length.
  for (const HostReport& host : report.hosts) width = std::max(width, shown(host.host).size());
  hosts(report, out, width);
  periods(report, out, width);
  outages(report, out, width);
}

}  // namespace report
