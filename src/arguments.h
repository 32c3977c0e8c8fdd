// The command line `karvo [options] [interval [timeout]]` and the process
// exit code.
#pragma once

#include <string>
#include <vector>

#include "nlos2bas/status.h"
#include "platform/os2types.h"

struct Timing {
  ULONG interval = 3;  // seconds between two echo requests to one host
  ULONG timeout = 60;  // seconds of silence after which a host counts as gone
};

// Where the metrics endpoint listens; port 0: there is none.
struct MetricsAddress {
  ULONG address = 0;  // IPv4, network byte order
  USHORT port = 0;
};

// "[ADDR:]PORT" to an endpoint address: ADDR a dotted IPv4 address (127.0.0.1
// when left out), PORT 1 to 65535. False when the text is neither.
bool readMetricsAddress(const char* text, MetricsAddress& into);

// What the command line asks for.
struct CommandLine {
  enum class Action {
    monitor,     // watch the hosts
    help,        // print the usage, exit 0
    version,     // print the name and version, exit 0
    usageError,  // print `error` and the usage on stderr, exit kUsageExitCode
  };
  Action action = Action::monitor;
  Timing timing;
  std::string hostListPath;  // empty: karvo.ini beside the executable
  std::string logPath;       // empty: karvo.log beside the executable
  bool service = false;      // no standard input: run until SIGTERM or SIGINT
  ULONG retries = 0;         // further requests in a round still unanswered
  std::string hookPath;      // empty: no program is run on events
  MetricsAddress metrics;
  std::string error;  // usageError: one line, without its line end
  // One line each for a number that had text behind its digits.
  std::vector<std::string> warnings;
};

inline constexpr int kUsageExitCode = 2;

// Parses the options with getopt_long. The numbers are read the way atoi
// does (leading blanks, a sign, digits; no digits give 0), taken as unsigned
// 32-bit; 0 keeps the default, and the interval never ends up above the
// timeout. An argument of a minus sign and a digit is a number, not an
// option. Further numbers are ignored. A hook program that is not an
// executable file is a usage error.
CommandLine readCommandLine(int argc, char** argv);

// The usage text, several lines, each ending in "\n".
const char* usageText();

// "karvo <version>".
const char* versionText();

// Echo requests without an answer after which a host counts as gone: the
// timeout divided by the interval, rounded up. interval must not be 0.
ULONG cyclesFor(ULONG interval, ULONG timeout);

// The process exit code for a status: its low byte, except that a failure
// whose low byte is 0 gives 1 so that it never reads as success.
int exitCodeFor(STATUS status);
