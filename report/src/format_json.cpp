#include <array>
#include <charconv>

#include "escape.h"
#include "formats.h"
#include "localtime.h"

namespace report {

namespace {

void time(std::ostream& out, std::time_t when) { out << '"' << isoTime(when) << '"'; }

void ratio(std::ostream& out, const std::optional<double>& value) {
  if (!value) {
    out << "null";
    return;
  }
  std::array<char, 64> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), *value);
  out.write(text.data(), result.ptr - text.data());
}

void outage(std::ostream& out, const Report& report, const Outage& item) {
  out << "{\"start\": ";
  time(out, item.start);
  out << ", \"end\": ";
  if (item.end) {
    time(out, *item.end);
  } else {
    out << "null";
  }
  out << ", \"seconds\": " << report.seconds(item) << ", \"sock_errno\": ";
  if (item.sockErrno) {
    out << *item.sockErrno;
  } else {
    out << "null";
  }
  out << '}';
}

void host(std::ostream& out, const Report& report, const HostReport& item) {
  out << "    {\"host\": " << jsonString(item.host) << ", \"state\": \"" << stateName(item.state)
      << "\", \"up_seconds\": " << item.upSeconds << ", \"down_seconds\": " << item.downSeconds
      << ", \"unknown_seconds\": " << item.unknownSeconds << ", \"availability\": ";
  ratio(out, item.availability());
  out << ", \"outages\": [";
  const char* separator = "\n      ";
  for (const Outage& each : item.outages) {
    out << separator;
    outage(out, report, each);
    separator = ",\n      ";
  }
  out << (item.outages.empty() ? "]}" : "\n    ]}");
}

}  // namespace

void writeJson(const Report& report, std::ostream& out) {
  out << "{\n  \"since\": ";
  time(out, report.window.since);
  out << ",\n  \"until\": ";
  time(out, report.window.until);
  out << ",\n  \"runs\": [";
  const char* separator = "\n    ";
  for (const Run& run : report.runs) {
    out << separator << "{\"start\": ";
    time(out, run.start);
    out << ", \"end\": ";
    if (run.end) {
      time(out, *run.end);
    } else {
      out << "null";
    }
    out << ", \"stopped\": " << (run.stopped ? "true" : "false") << '}';
    separator = ",\n    ";
  }
  out << (report.runs.empty() ? "]" : "\n  ]") << ",\n  \"skipped_lines\": " << report.skippedLines
      << ",\n  \"hosts\": [";
  separator = "\n";
  for (const HostReport& item : report.hosts) {
    out << separator;
    host(out, report, item);
    separator = ",\n";
  }
  out << (report.hosts.empty() ? "]" : "\n  ]") << "\n}\n";
}

}  // namespace report
