/*
 * Writes the report as one JSON object straight to the stream, without building a tree first. The
 * top level holds the window, the runs and the hosts; each host nests its outages and, when the
 * layout has periods, those too. A small struct carries the stream and one time writer through the
 * helpers. Lists keep their commas right with a separator written before each item: it starts as a
 * bare line break and becomes a comma with a line break after the first item.
 */
#include "escape.h"
#include "formats.h"
#include "localtime.h"

namespace report {

namespace {

// The output and the time writer that neighbouring times share.
struct Json {
  std::ostream& out;
  // Helpers take Json by reference so that one writer serves the whole document.
  IsoTimeWriter times;
};

// Builds the quoted time in one buffer and writes it in one go. The size is fixed and there is no
// end mark: if kLength were 20, the buffer would hold 22 characters, with quotes at 0 and 21. The
// time writer must therefore fill exactly kLength characters.
void time(Json& json, std::time_t when) {
  char text[IsoTimeWriter::kLength + 2];
  text[0] = '"';
  json.times.write(when, text + 1);
  text[IsoTimeWriter::kLength + 1] = '"';
  json.out.write(text, sizeof text);
}

// A missing ratio becomes null, not 0, which would read as down the whole time.
void ratio(std::ostream& out, const std::optional<double>& value) {
  if (!value) {
    out << "null";
    return;
  }
  writeNumber(out, *value);
}

void optionalTime(Json& json, const std::optional<std::time_t>& when) {
  if (when) {
    time(json, *when);
  } else {
    json.out << "null";
  }
}

void optionalNumber(std::ostream& out, const std::optional<long long>& value) {
  if (value) {
    out << *value;
  } else {
    out << "null";
  }
}

void periods(Json& json, const HostReport& item) {
  std::ostream& out = json.out;
  // Starts with a comma because the block sits between two fields of the host object; leaving it
  // out still gives valid JSON.
  out << ", \"periods\": [";
  const char* separator = "\n      ";
  for (std::size_t piece = 0; piece < item.periods.size(); ++piece) {
    const Bucket& bucket = item.periods[piece];
    out << separator << "{\"start\": ";
    time(json, item.periods.start(piece));
    out << ", \"end\": ";
    time(json, item.periods.end(piece));
    out << ", \"up_seconds\": " << bucket.upSeconds << ", \"down_seconds\": " << bucket.downSeconds
        << ", \"availability\": ";
    ratio(out, availabilityOf(bucket));
    out << ", \"outages\": " << bucket.outages << '}';
    separator = ",\n      ";
  }
  // An empty list closes on the same line as "[]"; otherwise the bracket goes on a line of its
  // own.
  out << (item.periods.empty() ? "]" : "\n    ]");
}

void outage(Json& json, const Report& report, const Outage& item) {
  std::ostream& out = json.out;
  out << "{\"start\": ";
  time(json, item.start);
  out << ", \"end\": ";
  optionalTime(json, item.end);
  // The length comes from the report, so an outage whose end is null still has its seconds.
  out << ", \"seconds\": " << report.seconds(item) << ", \"sock_errno\": ";
  optionalNumber(out, item.sockErrno);
  out << '}';
}

void host(Json& json, const Report& report, const HostReport& item) {
  std::ostream& out = json.out;
  // jsonString supplies its own quotes, while stateName gives a bare word that is quoted here.
  out << "    {\"host\": " << jsonString(item.host) << ", \"state\": \"" << stateName(item.state)
      << "\", \"up_seconds\": " << item.upSeconds << ", \"down_seconds\": " << item.downSeconds
      << ", \"unknown_seconds\": " << item.unknownSeconds << ", \"availability\": ";
  ratio(out, item.availability());
  out << ", \"mttr_seconds\": ";
  optionalNumber(out, item.mttrSeconds());
  out << ", \"mtbf_seconds\": ";
  optionalNumber(out, item.mtbfSeconds());
  if (report.layout.periods) periods(json, item);
  out << ", \"outages\": [";
  const char* separator = "\n      ";
  for (const Outage& each : item.outages) {
    out << separator;
    outage(json, report, each);
    separator = ",\n      ";
  }
  out << (item.outages.empty() ? "]}" : "\n    ]}");
}

}  // namespace

void writeJson(const Report& report, std::ostream& out) {
  Json json{out, {}};
  out << "{\n  \"since\": ";
  time(json, report.window.since);
  out << ",\n  \"until\": ";
  time(json, report.window.until);
  out << ",\n  \"runs\": [";
  const char* separator = "\n    ";
  for (const Run& run : report.runs) {
    out << separator << "{\"start\": ";
    time(json, run.start);
    out << ", \"end\": ";
    optionalTime(json, run.end);
    out << ", \"stopped\": " << (run.stopped ? "true" : "false") << ", \"last_line\": ";
    time(json, run.lastLine);
    out << '}';
    separator = ",\n    ";
  }
  out << (report.runs.empty() ? "]" : "\n  ]") << ",\n  \"last_line\": ";
  optionalTime(json, report.lastLine);
  out << ",\n  \"skipped_lines\": " << report.skippedLines << ",\n  \"hosts\": [";
  // Must be reset: after the runs it may hold a comma, which would then stand before the first
  // host.
  separator = "\n";
  for (const HostReport& item : report.hosts) {
    out << separator;
    host(json, report, item);
    separator = ",\n";
  }
  out << (report.hosts.empty() ? "]" : "\n  ]") << "\n}\n";
}

}  // namespace report
