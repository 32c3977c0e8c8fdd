// karvo-report: outages and availability from karvo's event log.
//
// Exit codes: 0 done; 1 an input could not be read (the report of what was
// read is still written); 2 a wrong command line; 3 the output could not be
// written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "analysis.h"
#include "formats.h"
#include "localtime.h"
#include "options.h"

namespace {

constexpr int kInputFailed = 1;
constexpr int kUsageError = 2;
constexpr int kOutputFailed = 3;

// Written beside the target and renamed over it, so that a reader (a
// textfile collector, a web server) never sees half a report.
bool writeFile(const std::string& path, report::Format format, const report::Report& result) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::cerr << "karvo-report: cannot write " << temporary << '\n';
      return false;
    }
    report::write(format, result, out);
    out.flush();
    if (!out) {
      std::cerr << "karvo-report: cannot write " << temporary << '\n';
      std::filesystem::remove(temporary);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::cerr << "karvo-report: cannot replace " << path << ": " << error.message() << '\n';
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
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

  report::AnalysisOptions analysis{
      options.inputs, options.since, options.until, options.hosts,
      options.format == report::Format::kHtml ? report::kPictureColumns : 0};
  const report::Analysis result = report::analyse(analysis, std::cerr);

  if (options.output.empty()) {
    report::write(options.format, result.report, std::cout);
    std::cout.flush();
    if (!std::cout) return kOutputFailed;
  } else if (!writeFile(options.output, options.format, result.report)) {
    return kOutputFailed;
  }
  return result.inputFailed ? kInputFailed : 0;
}
