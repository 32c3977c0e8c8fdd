#include <array>
#include <charconv>

#include "escape.h"
#include "formats.h"
#include "localtime.h"

namespace report {

namespace {

// The output and the time writer that neighbouring times share.
struct Json {
  std::ostream& out;
  IsoTimeWriter times;
};

void time(Json& json, std::time_t when) {
  char text[IsoTimeWriter::kLength + 2];
  text[0] = '"';
  json.times.write(when, text + 1);
  text[IsoTimeWriter::kLength + 1] = '"';
  json.out.write(text, sizeof text);
}

void ratio(std::ostream& out, const std::optional<double>& value) {
  if (!value) {
    out << "null";
    return;
  }
  std::array<char, 64> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), *value);
  out.write(text.data(), result.ptr - text.data());
}

void outage(Json& json, const Report& report, const Outage& item) {
  std::ostream& out = json.out;
  out << "{\"start\": ";
  time(json, item.start);
  out << ", \"end\": ";
  if (item.end) {
    time(json, *item.end);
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

void host(Json& json, const Report& report, const HostReport& item) {
  std::ostream& out = json.out;
  out << "    {\"host\": " << jsonString(item.host) << ", \"state\": \"" << stateName(item.state)
      << "\", \"up_seconds\": " << item.upSeconds << ", \"down_seconds\": " << item.downSeconds
      << ", \"unknown_seconds\": " << item.unknownSeconds << ", \"availability\": ";
  ratio(out, item.availability());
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
    if (run.end) {
      time(json, *run.end);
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
    host(json, report, item);
    separator = ",\n";
  }
  out << (report.hosts.empty() ? "]" : "\n  ]") << "\n}\n";
}

}  // namespace report
