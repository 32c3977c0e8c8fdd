// What the log means over time. The rules, once:
//
// - A run starts at a start line and ends at the next stop line. A run with
//   no stop line that is followed by another start line ends at the latest
//   time any of its lines shows; the last run without a stop line lasts until
//   the end of the window. A host line outside any run (a log cut at the
//   front, or lines after a stop line) opens a run at its own time.
// - Per host (its name as printed, padding removed) within a run: unknown
//   from the run's start to the host's first line in it, up from an appear
//   line, down from a disappear line, each until the host's next line or the
//   run's end. A host with no line in a run is unmonitored during it.
// - An outage is a down period: from the disappear time to the next appear
//   time in the same run, or to the run's end; it is open when its run lasts
//   until the end of the window. The disappear line's sock_errno is its cause.
// - Lines of one host are in write order, lines of different hosts are not
//   in time order, so each host is followed on its own; nothing is sorted.
// - Periods that would end before they start (a clock set back) are empty.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "logline.h"

namespace report {

enum class HostState { kUnknown, kUp, kDown };

using HostId = std::size_t;

struct Period {
  HostState state = HostState::kUnknown;
  std::time_t start = 0;
  std::time_t end = 0;  // not included; never before start
};

struct Outage {
  std::time_t start = 0;
  std::optional<std::time_t> end;  // nothing: still down at the end of the window
  std::optional<int> sockErrno;
};

struct Run {
  std::time_t start = 0;
  std::optional<std::time_t> end;  // nothing: lasts until the end of the window
  bool stopped = false;            // ended by a stop line
  std::time_t lastLine = 0;        // the latest time any of its lines shows
};

// Receives what the timeline finds, in the order it is found: the periods
// and outages of one host in time order, those of different hosts mixed.
class TimelineSink {
 public:
  virtual ~TimelineSink() = default;
  virtual void period(HostId host, const Period& period) = 0;
  virtual void outage(HostId host, const Outage& outage) = 0;
  virtual void run(const Run& run) = 0;
};

class Timeline {
 public:
  // `until` ends the last run when it has no stop line. Hosts outside a
  // non-empty `only` are not followed.
  Timeline(TimelineSink& sink, std::time_t until, std::unordered_set<std::string> only = {});

  // One recognised line (not kOther) with its time in seconds.
  void add(const LogLine& line, std::time_t when);
  // Ends the last run; call once after the last line.
  void finish();

  // Names by HostId, in the order the hosts were first seen.
  const std::vector<std::string>& hostNames() const { return names_; }
  // The latest time any line showed; nothing before the first line.
  std::optional<std::time_t> latestLine() const { return latest_; }

 private:
  struct Host {
    HostState state = HostState::kUnknown;
    std::time_t since = 0;
    std::optional<int> cause;
    std::size_t run = 0;  // the last run the host had a line in, counting from 1
  };

  void startRun(std::time_t when);
  void endRun(std::optional<std::time_t> end, bool stopped);
  void hostLine(const LogLine& line, std::time_t when);
  std::optional<HostId> hostId(std::string_view name);
  void close(HostId id, std::time_t end, bool open);

  TimelineSink& sink_;
  std::time_t until_;
  std::unordered_set<std::string> only_;

  bool inRun_ = false;
  std::size_t runNumber_ = 0;
  std::time_t runStart_ = 0;
  std::time_t runLatest_ = 0;
  std::vector<HostId> inThisRun_;
  std::optional<std::time_t> latest_;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::unordered_map<std::string, HostId, NameHash, std::equal_to<>> ids_;
  std::vector<std::string> names_;
  std::vector<Host> hosts_;
};

}  // namespace report
