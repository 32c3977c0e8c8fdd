// The monitor object: owns the raw ICMP socket, the event log, the host table
// and the two worker threads, and takes them through start-up and shut-down.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "hostlist.h"
#include "latehosts.h"
#include "nlos2bas/status.h"
#include "platform/httpendpoint.h"
#include "platform/linelog.h"
#include "platform/os2types.h"
#include "platform/stopsignals.h"

class SendPing;
class RecvPing;
class Notifier;
struct WorkerConfig;

// Status of init when the host list holds no usable host.
inline constexpr STATUS kEmptyHostList = 3000;

// The base of the hosts' ICMP identifiers: the low byte of the process id
// becomes the high byte, so monitors in different processes differ.
USHORT identBaseFor(ULONG processId);

// Where the monitor's files are and what ends its run. The defaults are the
// files beside the executable and Enter (or the end of the input).
struct RunSettings {
  std::string hostListPath;  // empty: karvo.ini beside the program
  std::string logPath;       // empty: karvo.log beside the program
  bool service = false;      // standard input is not read
  ULONG retries = 0;         // further requests in a round still unanswered
  std::string hookPath;      // empty: no program is run on events
  MetricsAddress metrics;    // port 0: no metrics endpoint
};

// Status of init when the metrics endpoint cannot listen: exits with 2, as
// a command line that cannot be followed does.
inline constexpr STATUS kMetricsEndpointFailure = kUsageExitCode;

// Ends the process at once with exitCode, stdout flushed, running no
// destructor: for when a thread that could not be stopped (a worker, or
// the reading of the host list) still uses the monitor's objects.
[[noreturn]] void endLeavingWorkerRunning(int exitCode);

class Karvo {
 public:
  explicit Karvo(RunSettings settings = {});
  // Ends workers that are still running (an init that failed after starting
  // one), so that none outlives the host table and the log it reads; when
  // one cannot be ended, the process ends here (endLeavingWorkerRunning).
  ~Karvo();
  Karvo(const Karvo&) = delete;
  Karvo& operator=(const Karvo&) = delete;

  // Opens the socket, karvo.ini and karvo.log (beside programPath unless the
  // settings name them; run as root, with the rights of their folder's
  // owner), reads the host list, writes the start line and starts the
  // workers; with a hook program, makes its notifier first. 0, or the socket
  // error number, the C library's errno, kEmptyHostList, or the workers'
  // status; the failure is already shown on stderr. What was opened before a
  // failure stays open until the process ends. SIGTERM or SIGINT while the
  // list is read ends the process with 0 (the stop signals are held from the
  // start of main). interval must not be 0.
  STATUS init(char* programPath, ULONG interval, ULONG timeout);

  // Waits for Enter (or the end of the input), unless in service mode, or
  // for SIGTERM or SIGINT; reopens the log on each SIGHUP and runs the hook
  // program for each event meanwhile. In service mode, hosts whose names did
  // not resolve are looked up again meanwhile (and at each SIGHUP) and join
  // the table. Always 0.
  STATUS run();

  // Stops the workers, writes the stop line, lets the hook programs end
  // (a few seconds at most), then closes the log and the socket. Called once, and only after init
  // succeeded. A worker that would not stop is reported and left running with everything it uses;
  // the log and the socket then stay open, and the caller must end the process without destroying
  // this object (see workerLeftRunning).
  STATUS done();

  // True after done when a worker would not stop and was left running.
  bool workerLeftRunning() const;

 private:
  STATUS openSockets(const std::string& programPath, int protocol);
  void closeUnneededIcmp6Socket();
  STATUS startWorkers(const WorkerConfig& config);
  STATUS openMetricsEndpoint();
  static std::unique_ptr<platform::HttpEndpoint::PageSource> metricsPage(void* karvo);
  STATUS stopWorkers();
  std::vector<UnresolvedHost> readHostsAnsweringSignals(std::FILE* hostFile,
                                                        const HostListReading& how);
  void reopenLog();
  // What the main thread watches beside standard input and the signals: the
  // hook programs and the lookups of late hosts. watched holds the numbers.
  platform::AlsoWatch alsoWatch(std::array<int, platform::AlsoWatch::kMost>& watched);

  RunSettings settings_;
  std::string logPath_;
  bool guarded_ = false;  // files are opened as their folder's owner, never through a link
  platform::StopSignals stopSignals_;
  platform::LineLog eventLog_;  // behind logFile_
  std::FILE* logFile_ = nullptr;
  LONG icmpSock_ = 0;
  LONG icmp6Sock_ = -1;           // -1: none, for want of IPv6 hosts or of the right
  LONG icmp6Error_ = 0;           // why there is no ICMPv6 socket, when it could not be had
  bool datagramSockets_ = false;  // ICMP datagram sockets in place of raw ones
  HostDescList hostList_{kHostTableCapacity};
  std::unique_ptr<Notifier> notifier_;  // only with a hook program; outlives the workers
  LateHosts lateHosts_;                 // joins hostList_ in service mode
  std::time_t started_ = 0;
  // Only with --metrics; it reads the host table, so it goes before it.
  std::unique_ptr<platform::HttpEndpoint> metricsEndpoint_;
  SendPing* sender_ = nullptr;
  RecvPing* receiver_ = nullptr;
};
