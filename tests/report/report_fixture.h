// Fixture logs written line by line in karvo's own format, a zone fixed for
// the test, and the report built from them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "gtest/gtest.h"
#include "karvo_process.h"
#include "options.h"

namespace report_test {

// "Tue Mar  4 09:00:00 2003" is the time text of every line builder.
inline std::string startLine(const std::string& when) {
  return "--------------- KARVO started at " + when + " -------------\n";
}
inline std::string stopLine(const std::string& when) {
  return "--------------- KARVO stopped at " + when + " -------------\n";
}
inline std::string appearLine(const std::string& host, const std::string& when) {
  char line[128];
  std::snprintf(line, sizeof line, "host %26.26s     appear on  %s\n", host.c_str(), when.c_str());
  return line;
}
inline std::string disappearLine(const std::string& host, const std::string& when,
                                 std::optional<int> sockErrno = std::nullopt) {
  char line[160];
  if (sockErrno) {
    std::snprintf(line, sizeof line, "host %26.26s  DISappear on  %s : sock_errno = %d\n",
                  host.c_str(), when.c_str(), *sockErrno);
  } else {
    std::snprintf(line, sizeof line, "host %26.26s  DISappear on  %s\n", host.c_str(),
                  when.c_str());
  }
  return line;
}

// Sets TZ for the test process and the programs it starts; puts it back after.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

class ReportTest : public ::testing::Test {
 protected:
  // Local time "YYYY-MM-DD HH:MM[:SS]" in the test's zone as seconds.
  static std::time_t at(const std::string& local) {
    const auto when = report::parseWhen(local, 0);
    EXPECT_TRUE(when.has_value()) << local << " is a time";
    return when.value_or(0);
  }

  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = dir_.file(name);
    e2e::writeFile(path, content);
    return path;
  }

  // The report of `log` for the window; `since` empty: from the first line.
  report::Report analyse(const std::string& log, const std::string& since, const std::string& until,
                         std::vector<std::string> hosts = {}) {
    report::AnalysisOptions options;
    if (!since.empty()) options.since = at(since);
    options.until = at(until);
    options.hosts = std::move(hosts);
    return analyse(log, std::move(options));
  }

  // The same with every option; the log is the only input.
  report::Report analyse(const std::string& log, report::AnalysisOptions options) {
    options.inputs = {write("karvo.log", log)};
    warnings_.str("");
    auto result = report::analyse(options, warnings_);
    EXPECT_FALSE(result.inputFailed);
    return std::move(result.report);
  }

  static const report::HostReport* host(const report::Report& report, const std::string& name) {
    for (const auto& each : report.hosts) {
      if (each.host == name) return &each;
    }
    ADD_FAILURE() << "the report lists no host " << name;
    return nullptr;
  }

  ZoneScope zone_{"UTC"};
  e2e::TempDir dir_;
  std::ostringstream warnings_;
};

}  // namespace report_test
