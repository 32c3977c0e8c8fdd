// The figures of a report: per host its time up, down and unknown within the
// window, its outages, its state at the window's end, and the same cut into
// the timeline's columns and the periods of --by.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "buckets.h"
#include "calendar.h"
#include "timeline.h"
#include "window.h"

namespace report {

struct HostReport {
  std::string host;
  HostState state = HostState::kUnknown;  // at the end of the window
  long long upSeconds = 0;                // clipped to the window, as the two below
  long long downSeconds = 0;
  long long unknownSeconds = 0;
  std::vector<Outage> outages;  // those overlapping the window, in time order
  std::optional<std::time_t>
      lastChange;   // the last appear or disappear time before the window's end
  Buckets columns;  // the timeline's columns, when a picture is wanted
  Buckets periods;  // the periods of --by, when asked for

  // up / (up + down); nothing when the host was neither within the window.
  std::optional<double> availability() const;
  // Mean time to recovery and mean time between failures: the seconds down
  // and up within the window over the number of outages listed, rounded;
  // nothing without an outage. availability = MTBF / (MTBF + MTTR).
  std::optional<long long> mttrSeconds() const;
  std::optional<long long> mtbfSeconds() const;
};

// How the builder cuts the window besides the totals.
struct Layout {
  std::optional<Step> columns;  // the timeline's columns
  std::optional<Step> periods;  // --by
};

struct Report {
  Window window;
  std::vector<Run> runs;  // those overlapping the window
  std::size_t skippedLines = 0;
  std::vector<HostReport> hosts;        // by name (see host_order.h)
  std::optional<std::time_t> lastLine;  // the latest time any line of the log shows
  Layout layout;
  double thresholdPercent = 99.9;  // hosts below it are named in summaries

  // An outage's whole length, to the window's end when it is open.
  long long seconds(const Outage& outage) const;
  long long longestOutage(const HostReport& host) const;
};

// Collects what the timeline finds into a Report.
class ReportBuilder final : public TimelineSink {
 public:
  ReportBuilder(Window window, Layout layout);

  void period(HostId host, const Period& period) override;
  void outage(HostId host, const Outage& outage) override;
  void run(const Run& run) override;

  // Hosts named in `names` by HostId; `alwaysShown` are listed even without
  // any time in the window.
  Report finish(const std::vector<std::string>& names, const std::vector<std::string>& alwaysShown,
                std::size_t skippedLines);

 private:
  HostReport& host(HostId id);
  HostReport emptyHost() const;

  Window window_;
  Layout layout_;
  Edges columnEdges_;
  Edges periodEdges_;
  std::vector<Run> runs_;
  std::vector<HostReport> hosts_;
  std::vector<bool> inWindow_;
};

}  // namespace report
