// What every benchmark binary here shares: a console reporter that keeps each
// benchmark's time per iteration by name, so that the binary can print its
// ratios against the anchor measured in the same run.
//
// With --benchmark_repetitions the median of the repetitions stands for the
// benchmark (the machine may be busy; one slow run should not decide).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { Real, Cpu };
  explicit RatioReporter(Clock clock = Clock::Real) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = timeOf(run);
      } else if (run.iterations > 0) {
        singles_[name] = timeOf(run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds per iteration of the named benchmark ("Name" or
  // "Name/real_time"); 0 when it did not run.
  double at(const std::string& name) const {
    if (const auto median = medians_.find(name); median != medians_.end()) return median->second;
    const auto single = singles_.find(name);
    return single == singles_.end() ? 0.0 : single->second;
  }

  // One line "label  ratio x  (ours / theirs)"; nothing when either is missing.
  void printRatio(const char* label, const std::string& ours, const std::string& theirs) const {
    const double a = at(ours);
    const double b = at(theirs);
    if (a <= 0.0 || b <= 0.0) return;
    std::printf("  %-44s %6.2fx  (%s / %s)\n", label, a / b, ours.c_str(), theirs.c_str());
  }

 private:
  double timeOf(const Run& run) const {
    return clock_ == Clock::Real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
  }

  Clock clock_;
  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
};
