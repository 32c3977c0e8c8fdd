#include "analysis.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "linereader.h"
#include "localtime.h"
#include "logline.h"

namespace report {

namespace {

constexpr std::size_t kNamedSkips = 5;

class Analyser {
 public:
  Analyser(const AnalysisOptions& options, std::ostream& warnings)
      : options_(options), warnings_(warnings) {}

  Analysis run() {
    Analysis result;
    for (const std::string& input : options_.inputs) {
      if (!read(input)) result.inputFailed = true;
    }
    if (skipped_ > kNamedSkips) {
      warnings_ << "karvo-report: " << skipped_ << " lines skipped in all\n";
    }
    if (!timeline_) begin(options_.since.value_or(options_.until));
    timeline_->finish();
    result.report = builder_->finish(timeline_->hostNames(), options_.hosts, skipped_);
    return result;
  }

 private:
  bool read(const std::string& input) {
    LineReader reader(input);
    if (!reader.isOpen()) {
      warnings_ << "karvo-report: cannot read " << input << ": " << reader.error() << '\n';
      return false;
    }
    std::size_t number = 0;
    while (const auto line = reader.next()) {
      ++number;
      if (!line->tooLong && take(parseLogLine(line->text))) continue;
      ++skipped_;
      if (skipped_ <= kNamedSkips) {
        warnings_ << "karvo-report: " << input << ':' << number << ": not a log line, skipped\n";
      }
    }
    if (!reader.error().empty()) {
      warnings_ << "karvo-report: " << input << ": " << reader.error() << '\n';
      return false;
    }
    return true;
  }

  bool take(const LogLine& line) {
    if (line.kind == LineKind::kOther) return false;
    const auto when = clock_.toSeconds(line.when);
    if (!when) return false;
    if (!timeline_) begin(options_.since.value_or(*when));
    timeline_->add(line, *when);
    return true;
  }

  void begin(std::time_t since) {
    const Window window{std::min(since, options_.until), options_.until};
    builder_ = std::make_unique<ReportBuilder>(window, options_.stripColumns);
    std::unordered_set<std::string> only(options_.hosts.begin(), options_.hosts.end());
    timeline_ = std::make_unique<Timeline>(*builder_, options_.until, std::move(only));
  }

  const AnalysisOptions& options_;
  std::ostream& warnings_;
  LocalTimeReader clock_;
  std::size_t skipped_ = 0;
  std::unique_ptr<ReportBuilder> builder_;
  std::unique_ptr<Timeline> timeline_;
};

}  // namespace

Analysis analyse(const AnalysisOptions& options, std::ostream& warnings) {
  return Analyser(options, warnings).run();
}

}  // namespace report
