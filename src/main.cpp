// karvo [interval [timeout]]: watches the hosts of karvo.ini with ICMP echo
// and records in karvo.log when each disappears and appears again.
#include <cstdio>
#include <string>

#include "arguments.h"
#include "console.h"
#include "karvo.h"
#include "paths.h"
#include "pinger.h"

namespace {

constexpr ULONG kRunLine = 567;
constexpr ULONG kDoneLine = 570;

void reportFailure(ULONG line, STATUS status, const char* message) {
  reportError(kMonitorModule, "main(int,char**)", line, 1, 0, statusCode(status),
              statusOrigin(status), message, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  Karvo theKarvo;
  std::fputs("--- KARVO v0.9 \n", stdout);
  setErrorReportHandler(printReport);  // library reports become numbered console lines
  const Timing timing = readArguments(argc, argv);
  // The files lie beside the executable itself, also when it was found on PATH.
  std::string programPath = executablePath(argc > 0 ? argv[0] : nullptr);
  STATUS status = theKarvo.init(programPath.data(), timing.interval, timing.timeout);
  if (status == 0) {
    status = theKarvo.run();
    if (status != 0) reportFailure(kRunLine, status, "theKarvo.run()");
    status = theKarvo.done();
    if (status != 0) reportFailure(kDoneLine, status, "theKarvo.done()");
    if (theKarvo.workerLeftRunning()) endLeavingWorkerRunning(exitCodeFor(status));
  }
  return exitCodeFor(status);
}
