/*
 * Turns log lines, fed in the order of the log, into periods, outages and runs for the sink. A
 * host's period is sent only once its end is known, so the state being built stays in the host's
 * entry until its next change or the end of the run. The closing call to finish() sends what a
 * last run without a stop line still holds.
 */
#include "timeline.h"

#include <algorithm>
#include <utility>

namespace report {

Timeline::Timeline(TimelineSink& sink, std::time_t until, std::unordered_set<std::string> only)
    : sink_(sink), until_(until), only_(std::move(only)) {}

void Timeline::add(const LogLine& line, std::time_t when) {
  if (line.kind != LineKind::kOther) latest_ = std::max(latest_.value_or(when), when);
  switch (line.kind) {
    case LineKind::kStart:
      // A start without a stop before it: the run ended when it last wrote.
      if (inRun_) endRun(runLatest_, false);
      startRun(when);
      return;
    case LineKind::kStop:
      if (!inRun_) return;  // a second stop line ends nothing
      runLatest_ = std::max(runLatest_, when);
      endRun(when, true);
      return;
    case LineKind::kAppear:
    case LineKind::kDisappear:
      if (!inRun_) startRun(when);
      // This comes before hostLine applies `only`, so hosts that are not followed still open runs
      // and move runLatest_, which can become the run's end.
      runLatest_ = std::max(runLatest_, when);
      hostLine(line, when);
      return;
    case LineKind::kOther:
      return;
  }
}

void Timeline::finish() {
  if (inRun_) endRun(std::nullopt, false);
}

void Timeline::startRun(std::time_t when) {
  inRun_ = true;
  ++runNumber_;
  runStart_ = when;
  runLatest_ = when;
  inThisRun_.clear();
}

void Timeline::endRun(std::optional<std::time_t> end, bool stopped) {
  const std::time_t last = std::max(runStart_, end.value_or(until_));
  for (const HostId id : inThisRun_) close(id, last, !end.has_value());
  sink_.run(
      Run{runStart_, end ? std::optional<std::time_t>(last) : std::nullopt, stopped, runLatest_});
  inRun_ = false;
  inThisRun_.clear();
}

std::optional<HostId> Timeline::hostId(std::string_view name) {
  if (const auto found = ids_.find(name); found != ids_.end()) return found->second;
  if (!only_.empty() && !only_.contains(std::string(name))) return std::nullopt;
  // The id is the index into both names_ and hosts_, so the two must grow together.
  const HostId id = names_.size();
  names_.emplace_back(name);
  hosts_.emplace_back();
  ids_.emplace(std::string(name), id);
  return id;
}

void Timeline::close(HostId id, std::time_t end, bool open) {
  const Host& host = hosts_[id];
  const std::time_t stop = std::max(host.since, end);
  sink_.period(id, Period{host.state, host.since, stop});
  if (host.state == HostState::kDown) {
    sink_.outage(id, Outage{host.since, open ? std::nullopt : std::optional(stop), host.cause});
  }
}

void Timeline::hostLine(const LogLine& line, std::time_t when) {
  const auto id = hostId(line.host);
  if (!id) return;
  Host& host = hosts_[*id];
  const HostState next = line.kind == LineKind::kAppear ? HostState::kUp : HostState::kDown;
  // The host's first line in this run: endRun already closed the state it held in an earlier one,
  // so unknown time is sent instead of closing it twice.
  if (host.run != runNumber_) {
    host.run = runNumber_;
    inThisRun_.push_back(*id);
    sink_.period(*id, Period{HostState::kUnknown, runStart_, std::max(runStart_, when)});
  } else if (host.state == next) {
    return;  // a repeated line continues the period it repeats
  } else {
    close(*id, when, false);
  }
  host.state = next;
  host.since = when;
  host.cause = line.sockErrno;
}

}  // namespace report
