// karvo-report: outages and availability from karvo's event log.
//
// Exit codes: 0 done; 1 an input could not be read (the report of what was
// read is still written); 2 a wrong command line; 3 the output could not be
// written.
#include <iostream>
#include <string_view>
#include <vector>

#include "analysis.h"
#include "files.h"
#include "formats.h"
#include "localtime.h"
#include "options.h"

namespace {

constexpr int kInputFailed = 1;
constexpr int kUsageError = 2;
constexpr int kOutputFailed = 3;

// The name of an input that is the output file itself, if one is: writing
// the report over it would destroy the log.
std::optional<std::string> inputThatIsOutput(const report::Options& options) {
  const auto output = report::identityOf(options.output);
  if (!output) return std::nullopt;
  for (const std::string& input : options.inputs) {
    if (report::identityOf(input) == output) return input;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto parsed = report::parseOptions(arguments, report::now());
  if (!parsed.options) {
    std::cerr << "karvo-report: " << parsed.error << "\n" << report::kUsage;
    return kUsageError;
  }
  const report::Options& options = *parsed.options;
  if (options.help) {
    std::cout << report::kUsage;
    return 0;
  }
  if (options.version) {
    std::cout << "karvo-report " << KARVO_VERSION << '\n';
    return 0;
  }
  if (!options.output.empty()) {
    if (const auto input = inputThatIsOutput(options)) {
      std::cerr << "karvo-report: the output " << options.output << " is the input " << *input
                << "; nothing written\n";
      return kUsageError;
    }
  }

  report::AnalysisOptions analysis;
  analysis.inputs = options.inputs;
  analysis.since = options.since;
  analysis.until = options.until;
  analysis.hosts = options.hosts;
  analysis.picture = options.format == report::Format::kHtml;
  analysis.by = options.by;
  analysis.thresholdPercent = options.thresholdPercent;
  const report::Analysis result = report::analyse(analysis, std::cerr);
  const int readStatus = result.inputFailed ? kInputFailed : 0;

  const auto write = [&](std::ostream& out) { report::write(options.format, result.report, out); };
  if (options.output.empty()) {
    write(std::cout);
    std::cout.flush();
    return std::cout ? readStatus : kOutputFailed;
  }
  // An earlier report is worth more than an empty one.
  if (result.inputsRead == 0) {
    std::cerr << "karvo-report: no input could be read; " << options.output << " left as it is\n";
    return kInputFailed;
  }
  if (const std::string error = report::replaceFile(options.output, write); !error.empty()) {
    std::cerr << "karvo-report: " << error << '\n';
    return kOutputFailed;
  }
  return readStatus;
}
