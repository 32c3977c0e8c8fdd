/*
 * Writes the report as Prometheus gauges. For the per-host metrics, family() prints the header and
 * then asks a small function for each host's value, so a new metric needs just a name, a help text
 * and such a function. Hosts without a value get no sample line, which keeps "not known" apart
 * from zero. Two gauges about the whole input follow without labels.
 */
#include <functional>
#include <optional>

#include "escape.h"
#include "formats.h"

namespace report {

namespace {

// A value of one host, or nothing when the host has none.
using HostValue = std::function<std::optional<double>(const HostReport&)>;

// Goes through all hosts for one metric before the next, since the format wants a metric's lines
// together under its header. Three outages of host "a" give karvo_host_outages{host="a"} 3. Name
// and help are written as they are and must need no escaping.
void family(std::ostream& out, const Report& report, const char* name, const char* help,
            const HostValue& value) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n";
  for (const HostReport& host : report.hosts) {
    const auto sample = value(host);
    if (!sample) continue;
    out << name << "{host=\"" << promLabel(host.host) << "\"} ";
    writeNumber(out, *sample);
    out << '\n';
  }
}

}  // namespace

void writeProm(const Report& report, std::ostream& out) {
  family(out, report, "karvo_host_up",
         "Whether the host answered (1) or was counted as gone (0) at the end of the report; "
         "absent while unknown.",
         [](const HostReport& host) -> std::optional<double> {
           if (host.state == HostState::kUnknown) return std::nullopt;
           return host.state == HostState::kUp ? 1.0 : 0.0;
         });
  family(out, report, "karvo_host_availability_ratio",
         "Up time over up and down time within the report's window.",
         [](const HostReport& host) { return host.availability(); });
  family(out, report, "karvo_host_down_seconds", "Seconds down within the report's window.",
         [](const HostReport& host) -> std::optional<double> {
           // A double holds whole seconds exactly up to 2^53, so nothing is lost here.
           return static_cast<double>(host.downSeconds);
         });
  family(out, report, "karvo_host_outages", "Outages overlapping the report's window.",
         [](const HostReport& host) -> std::optional<double> {
           return static_cast<double>(host.outages.size());
         });
  family(out, report, "karvo_host_last_change_timestamp_seconds",
         "Unix time of the host's last appear or disappear line.",
         [](const HostReport& host) -> std::optional<double> {
           if (!host.lastChange) return std::nullopt;
           // writeNumber picks the shortest form, so 1700000000 comes out as 1.7e+09, which is the
           // same value to Prometheus.
           return static_cast<double>(*host.lastChange);
         });
  out << "# HELP karvo_report_skipped_lines Lines of the input that are no log line.\n"
         "# TYPE karvo_report_skipped_lines gauge\n"
         "karvo_report_skipped_lines "
      << report.skippedLines << '\n';
  // An alert on time() minus this finds a log that no longer grows.
  out << "# HELP karvo_log_last_line_timestamp_seconds Unix time of the latest time a line of "
         "the log shows.\n"
         "# TYPE karvo_log_last_line_timestamp_seconds gauge\n";
  // Without a last line the header stands alone, with no sample.
  if (report.lastLine) {
    out << "karvo_log_last_line_timestamp_seconds " << static_cast<long long>(*report.lastLine)
        << '\n';
  }
}

}  // namespace report
