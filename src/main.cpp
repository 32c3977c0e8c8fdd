// karvo [options] [interval [timeout]]: watches the hosts of karvo.ini with ICMP echo
// and records in karvo.log when each disappears and appears again.
#include <cstdio>
#include <string>

#include "arguments.h"
#include "console.h"
#include "karvo.h"
#include "paths.h"
#include "platform/stopsignals.h"
#include "reportsites.h"

namespace {

void reportFailure(ULONG line, STATUS status, const char* message) {
  reportError(kMonitorModule, "main(int,char**)", line, 1, 0, statusCode(status),
              statusOrigin(status), message, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a stop that comes from now on waits for the monitor to
  // answer it, instead of ending it half-way through its start.
  platform::holdStopSignals();
  // A log or console pipe whose reader went away loses lines, not the monitor.
  platform::ignoreBrokenPipe();
  const CommandLine line = readCommandLine(argc, argv);
  switch (line.action) {
    case CommandLine::Action::help:
      std::fputs(usageText(), stdout);
      return 0;
    case CommandLine::Action::version:
      std::printf("%s\n", versionText());
      return 0;
    case CommandLine::Action::usageError:
      std::fprintf(stderr, "%s\n%s", line.error.c_str(), usageText());
      return kUsageExitCode;
    case CommandLine::Action::monitor:
      break;
  }
  Karvo theKarvo(RunSettings{line.hostListPath, line.logPath, line.service, line.retries,
                             line.hookPath, line.metrics});
  // A service's journal gets one line at start instead (Karvo::init).
  if (!line.service) std::fputs("--- KARVO v0.9 \n", stdout);
  setErrorReportHandler(printReport);  // library reports become numbered console lines
  for (const std::string& warning : line.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
  const Timing timing = line.timing;
  // The files lie beside the executable itself, also when it was found on PATH.
  std::string programPath = executablePath(argc > 0 ? argv[0] : nullptr);
  STATUS status = theKarvo.init(programPath.data(), timing.interval, timing.timeout);
  if (status == 0) {
    status = theKarvo.run();
    if (status != 0) reportFailure(site::kLineRun, status, "theKarvo.run()");
    status = theKarvo.done();
    if (status != 0) reportFailure(site::kLineDone, status, "theKarvo.done()");
    if (theKarvo.workerLeftRunning()) endLeavingWorkerRunning(exitCodeFor(status));
  }
  return exitCodeFor(status);
}
