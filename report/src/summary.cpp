/*
 * Collects periods, outages and runs into one report per host and hands them over sorted by name.
 * Periods outside the window add no time, and outages and runs outside it are dropped; inWindow_
 * remembers which hosts had anything inside. finish attaches the names, adds the hosts that must
 * be shown regardless and moves the collected data out, so it has to be the last call on a
 * builder.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "host_order.h"

namespace report {

namespace {

// Without outages there is no mean, so nothing is returned and no division by zero happens; 100
// seconds over 3 outages give 33.
std::optional<long long> perOutage(long long seconds, std::size_t outages) {
  if (outages == 0) return std::nullopt;
  return std::llround(static_cast<double>(seconds) / static_cast<double>(outages));
}

Edges edgesFor(const Window& window, const std::optional<Step>& step) {
  if (!step) return nullptr;
  return std::make_shared<const std::vector<std::time_t>>(cutWindow(window, *step));
}

}  // namespace

// A share from 0 to 1 of the watched time only: 90 s up and 10 s down give 0.9, however much time
// is unknown.
std::optional<double> HostReport::availability() const {
  const long long watched = upSeconds + downSeconds;
  if (watched <= 0) return std::nullopt;
  return static_cast<double>(upSeconds) / static_cast<double>(watched);
}

std::optional<long long> HostReport::mttrSeconds() const {
  return perOutage(downSeconds, outages.size());
}

std::optional<long long> HostReport::mtbfSeconds() const {
  return perOutage(upSeconds, outages.size());
}

// An outage still open is measured up to the window's end. One that began before the window counts
// from its real start, and an end before the start gives 0.
long long Report::seconds(const Outage& outage) const {
  const std::time_t end = outage.end.value_or(window.until);
  return end > outage.start ? static_cast<long long>(end - outage.start) : 0;
}

long long Report::longestOutage(const HostReport& host) const {
  long long longest = 0;
  for (const Outage& outage : host.outages) longest = std::max(longest, seconds(outage));
  return longest;
}

ReportBuilder::ReportBuilder(Window window, Layout layout)
    : window_(window),
      layout_(layout),
      columnEdges_(edgesFor(window, layout.columns)),
      periodEdges_(edgesFor(window, layout.periods)) {}

HostReport ReportBuilder::emptyHost() const {
  HostReport empty;
  if (columnEdges_) empty.columns = Buckets(columnEdges_);
  if (periodEdges_) empty.periods = Buckets(periodEdges_);
  return empty;
}

// Ids index hosts_ and inWindow_ directly, so both grow together, and a gap below id is filled
// with empty hosts.
HostReport& ReportBuilder::host(HostId id) {
  while (hosts_.size() <= id) {
    hosts_.push_back(emptyHost());
    inWindow_.push_back(false);
  }
  return hosts_[id];
}

void ReportBuilder::period(HostId id, const Period& period) {
  HostReport& report = host(id);
  // The state at the window's end is that of the period holding its last second.
  if (period.start < window_.until && period.end >= window_.until) report.state = period.state;
  // Done before clipping, so that a change from before the window counts as well.
  if (period.state != HostState::kUnknown && period.start < window_.until) {
    report.lastChange = std::max(report.lastChange.value_or(period.start), period.start);
  }
  const Period clipped = window_.clip(period);
  const long long seconds = clipped.end - clipped.start;
  if (seconds <= 0) return;
  inWindow_[id] = true;
  switch (period.state) {
    case HostState::kUp:
      report.upSeconds += seconds;
      break;
    case HostState::kDown:
      report.downSeconds += seconds;
      break;
    case HostState::kUnknown:
      report.unknownSeconds += seconds;
      break;
  }
  report.columns.add(clipped);
  report.periods.add(clipped);
}

void ReportBuilder::outage(HostId id, const Outage& outage) {
  HostReport& report = host(id);
  if (!window_.contains(outage)) return;
  inWindow_[id] = true;
  // Stored unclipped, with an open end left open; only the buckets below get the window's end in
  // its place.
  report.outages.push_back(outage);
  const std::time_t end = outage.end.value_or(window_.until);
  report.columns.addOutage(outage.start, end);
  report.periods.addOutage(outage.start, end);
}

void ReportBuilder::run(const Run& run) {
  const std::time_t end = run.end.value_or(window_.until);
  // The last test keeps a run of no length that starts inside the window: with since at 100, a run
  // 100..100 stays while 50..100 is dropped.
  const bool overlaps =
      run.start < window_.until && (end > window_.since || run.start >= window_.since);
  if (overlaps) runs_.push_back(run);
}

Report ReportBuilder::finish(const std::vector<std::string>& names,
                             const std::vector<std::string>& alwaysShown,
                             std::size_t skippedLines) {
  Report result;
  result.window = window_;
  result.runs = std::move(runs_);
  result.skippedLines = skippedLines;
  result.layout = layout_;
  std::unordered_set<std::string> listed;
  for (HostId id = 0; id < names.size(); ++id) {
    // Creates the entry for a name that no event mentioned, so that inWindow_[id] exists on the
    // next line.
    HostReport& report = host(id);
    if (!inWindow_[id]) continue;
    report.host = names[id];
    // One host's outages come in write order; a clock set back can swap two.
    std::stable_sort(report.outages.begin(), report.outages.end(),
                     [](const Outage& a, const Outage& b) { return a.start < b.start; });
    listed.insert(report.host);
    result.hosts.push_back(std::move(report));
  }
  for (const std::string& name : alwaysShown) {
    // insert fails for a host listed above and for a name repeated in alwaysShown, so neither is
    // added twice.
    if (!listed.insert(name).second) continue;
    HostReport empty = emptyHost();
    empty.host = name;
    result.hosts.push_back(std::move(empty));
  }
  std::sort(result.hosts.begin(), result.hosts.end(),
            [](const HostReport& a, const HostReport& b) { return nameBefore(a.host, b.host); });
  return result;
}

}  // namespace report
