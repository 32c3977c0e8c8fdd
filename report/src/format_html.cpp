#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "escape.h"
#include "formats.h"
#include "localtime.h"

namespace report {

namespace {

constexpr int kLabelWidth = 220;
constexpr int kRowHeight = 14;
constexpr int kAxisHeight = 34;
constexpr int kStripWidth = static_cast<int>(kPictureColumns);

constexpr const char* kStyle = R"(
body { font: 13px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .3em; }
p.window { color: #555; margin: 0 0 1em; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { padding: 2px 10px; border-bottom: 1px solid #e4e4e4; text-align: right; }
th:first-child, td:first-child { text-align: left; }
td.up { color: #1d7a33; } td.down { color: #b42318; font-weight: bold; } td.unknown { color: #777; }
svg text { font: 11px system-ui, sans-serif; fill: #333; }
svg .tick { stroke: #bbb; stroke-width: 1; }
svg .up { fill: #2e9e44; } svg .down { fill: #d7301f; } svg .unknown { fill: #d0d0d0; }
svg g.row:hover text { font-weight: bold; }
.legend span { display: inline-block; width: 12px; height: 12px; margin: 0 4px 0 12px; vertical-align: -2px; }
)";

std::string percent(const std::optional<double>& ratio) {
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f %%", *ratio * 100.0);
  return text;
}

void table(std::ostream& out, const Report& report) {
  out << "<table>\n<thead><tr><th>host</th><th>availability</th><th>outages</th>"
         "<th>down time</th><th>longest outage</th><th>state now</th></tr></thead>\n<tbody>\n";
  for (const HostReport& host : report.hosts) {
    const char* state = stateName(host.state);
    out << "<tr><td>" << htmlText(host.host) << "</td><td>" << percent(host.availability())
        << "</td><td>" << host.outages.size() << "</td><td>" << duration(host.downSeconds)
        << "</td><td>" << duration(report.longestOutage(host)) << "</td><td class=\"" << state
        << "\">" << state << "</td></tr>\n";
  }
  out << "</tbody>\n</table>\n";
}

// Tick spacing: the first of these that gives at most ten ticks.
std::time_t tickStep(std::time_t length) {
  static constexpr std::array<std::time_t, 14> kSteps = {
      60,        300,   900,       1800,      3600,       3 * 3600,   6 * 3600,
      12 * 3600, 86400, 2 * 86400, 7 * 86400, 14 * 86400, 28 * 86400, 91 * 86400};
  for (const std::time_t step : kSteps) {
    if (length / step <= 10) return step;
  }
  return 365 * 86400;
}

std::string tickLabel(std::time_t when, std::time_t step) {
  const CivilTime t = toCivil(when);
  char text[48];
  if (step >= 86400) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  } else {
    std::snprintf(text, sizeof text, "%02d-%02d %02d:%02d", t.month, t.day, t.hour, t.minute);
  }
  return text;
}

double xOf(const Window& window, std::time_t when) {
  const double length = static_cast<double>(window.until - window.since);
  if (length <= 0) return kLabelWidth;
  return kLabelWidth + static_cast<double>(when - window.since) / length * kStripWidth;
}

void axis(std::ostream& out, const Window& window, int height) {
  const std::time_t length = window.until - window.since;
  if (length <= 0) return;
  const std::time_t step = tickStep(length);
  // Ticks on whole local steps: midnight for days, the full hour for hours.
  const CivilTime first = toCivil(window.since);
  const std::time_t offset =
      static_cast<std::time_t>(first.hour) * 3600 + first.minute * 60 + first.second;
  const std::time_t midnight = window.since - offset;
  const std::time_t hour = window.since - (first.minute * 60 + first.second);
  const std::time_t base = step >= 86400  ? midnight
                           : step >= 3600 ? hour
                                          : window.since - first.second;
  for (std::time_t tick = base; tick <= window.until; tick += step) {
    if (tick < window.since) continue;
    const double x = xOf(window, tick);
    char position[32];
    std::snprintf(position, sizeof position, "%.1f", x);
    out << "<line class=\"tick\" x1=\"" << position << "\" x2=\"" << position
        << "\" y1=\"22\" y2=\"" << height << "\"/><text x=\"" << position
        << "\" y=\"16\" text-anchor=\"middle\">" << tickLabel(tick, step) << "</text>\n";
  }
}

void row(std::ostream& out, const HostReport& host, int y) {
  const std::string name = htmlText(host.host);
  out << "<g class=\"row\" data-host=\"" << name << "\"><text x=\"" << kLabelWidth - 6 << "\" y=\""
      << y + kRowHeight - 3 << "\" text-anchor=\"end\">" << name << "</text>";
  if (host.strip.empty()) {
    out << "<rect class=\"unknown\" x=\"" << kLabelWidth << "\" y=\"" << y << "\" width=\""
        << kStripWidth << "\" height=\"" << kRowHeight - 2 << "\"/>";
  }
  const double columnWidth = static_cast<double>(kStripWidth) /
                             static_cast<double>(std::max<std::size_t>(1, host.strip.columns()));
  for (const StripSegment& segment : host.strip.segments()) {
    const char* state = stateName(segment.state);
    const char* shown = segment.state == HostState::kUnknown ? "unknown or unmonitored" : state;
    char geometry[96];
    std::snprintf(geometry, sizeof geometry, "x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\"",
                  kLabelWidth + static_cast<double>(segment.firstColumn) * columnWidth, y,
                  static_cast<double>(segment.columns) * columnWidth, kRowHeight - 2);
    out << "<rect class=\"" << state << "\" " << geometry << "><title>" << name << ": " << shown
        << ' ' << plainTime(segment.from) << " – " << plainTime(segment.to) << " ("
        << duration(segment.to - segment.from) << ")</title></rect>";
  }
  out << "</g>\n";
}

void picture(std::ostream& out, const Report& report) {
  const int height = kAxisHeight + static_cast<int>(report.hosts.size()) * kRowHeight;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kLabelWidth + kStripWidth + 40
      << "\" height=\"" << height + 4 << "\" role=\"img\" aria-label=\"timeline\">\n";
  axis(out, report.window, height);
  int y = kAxisHeight;
  for (const HostReport& host : report.hosts) {
    row(out, host, y);
    y += kRowHeight;
  }
  out << "</svg>\n";
}

}  // namespace

void writeHtml(const Report& report, std::ostream& out) {
  const std::string since = plainTime(report.window.since);
  const std::string until = plainTime(report.window.until);
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>karvo report "
      << since << " – " << until << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n"
      << "<h1>Host availability</h1>\n<p class=\"window\">" << since << " – " << until << " · "
      << report.runs.size() << (report.runs.size() == 1 ? " run" : " runs") << " · "
      << report.skippedLines << " skipped lines</p>\n";
  table(out, report);
  out << "<p class=\"legend\"><span class=\"key\" style=\"background:#2e9e44\"></span>up"
         "<span class=\"key\" style=\"background:#d7301f\"></span>down"
         "<span class=\"key\" style=\"background:#d0d0d0\"></span>unknown or unmonitored</p>\n";
  picture(out, report);
  out << "</body>\n</html>\n";
}

}  // namespace report
