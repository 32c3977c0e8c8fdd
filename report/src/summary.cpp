#include "summary.h"

#include <algorithm>
#include <unordered_set>

namespace report {

std::optional<double> HostReport::availability() const {
  const long long watched = upSeconds + downSeconds;
  if (watched <= 0) return std::nullopt;
  return static_cast<double>(upSeconds) / static_cast<double>(watched);
}

long long Report::seconds(const Outage& outage) const {
  const std::time_t end = outage.end.value_or(window.until);
  return end > outage.start ? static_cast<long long>(end - outage.start) : 0;
}

long long Report::longestOutage(const HostReport& host) const {
  long long longest = 0;
  for (const Outage& outage : host.outages) longest = std::max(longest, seconds(outage));
  return longest;
}

ReportBuilder::ReportBuilder(Window window, std::size_t stripColumns)
    : window_(window), stripColumns_(stripColumns) {}

HostReport& ReportBuilder::host(HostId id) {
  while (hosts_.size() <= id) {
    hosts_.emplace_back();
    inWindow_.push_back(false);
    if (stripColumns_ > 0) hosts_.back().strip = Strip(window_, stripColumns_);
  }
  return hosts_[id];
}

void ReportBuilder::period(HostId id, const Period& period) {
  HostReport& report = host(id);
  // The state at the window's end is that of the period holding its last second.
  if (period.start < window_.until && period.end >= window_.until) report.state = period.state;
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
  report.strip.add(clipped);
}

void ReportBuilder::outage(HostId id, const Outage& outage) {
  HostReport& report = host(id);
  if (!window_.contains(outage)) return;
  inWindow_[id] = true;
  report.outages.push_back(outage);
}

void ReportBuilder::run(const Run& run) {
  const std::time_t end = run.end.value_or(window_.until);
  const bool overlaps =
      run.start < window_.until && (end > window_.since || run.start >= window_.since);
  if (overlaps) runs_.push_back(run);
}

Report ReportBuilder::finish(const std::vector<std::string>& names,
                             const std::vector<std::string>& alwaysShown,
                             std::size_t skippedLines) {
  Report result{window_, std::move(runs_), skippedLines, {}};
  std::unordered_set<std::string> listed;
  for (HostId id = 0; id < names.size(); ++id) {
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
    if (!listed.insert(name).second) continue;
    HostReport empty;
    empty.host = name;
    if (stripColumns_ > 0) empty.strip = Strip(window_, stripColumns_);
    result.hosts.push_back(std::move(empty));
  }
  std::sort(result.hosts.begin(), result.hosts.end(),
            [](const HostReport& a, const HostReport& b) { return a.host < b.host; });
  return result;
}

}  // namespace report
