// The figures of a report: per host its time up, down and unknown within the
// window, its outages and its state at the window's end.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "strip.h"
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
      lastChange;  // the last appear or disappear time before the window's end
  Strip strip;     // filled only when a picture is wanted

  // up / (up + down); nothing when the host was neither within the window.
  std::optional<double> availability() const;
};

struct Report {
  Window window;
  std::vector<Run> runs;  // those overlapping the window
  std::size_t skippedLines = 0;
  std::vector<HostReport> hosts;  // by name

  // An outage's whole length, to the window's end when it is open.
  long long seconds(const Outage& outage) const;
  long long longestOutage(const HostReport& host) const;
};

// Collects what the timeline finds into a Report.
class ReportBuilder final : public TimelineSink {
 public:
  // `stripColumns` > 0 also draws each host's strip for the picture.
  ReportBuilder(Window window, std::size_t stripColumns);

  void period(HostId host, const Period& period) override;
  void outage(HostId host, const Outage& outage) override;
  void run(const Run& run) override;

  // Hosts named in `names` by HostId; `alwaysShown` are listed even without
  // any time in the window.
  Report finish(const std::vector<std::string>& names, const std::vector<std::string>& alwaysShown,
                std::size_t skippedLines);

 private:
  HostReport& host(HostId id);

  Window window_;
  std::size_t stripColumns_;
  std::vector<Run> runs_;
  std::vector<HostReport> hosts_;
  std::vector<bool> inWindow_;
};

}  // namespace report
