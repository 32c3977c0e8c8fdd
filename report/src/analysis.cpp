/*
 * Turns a set of log inputs into one report and writes what went wrong on the way to a warnings
 * stream. Inputs are opened, searched for the time of their first log line, sorted by it, and then
 * read whole, one after another, not merged line by line. The report builder and timeline come
 * into being with the first log line, because the window may start at that line's time. Skip
 * count, time-order check and timeline carry over from input to input, so the order of reading
 * affects the result.
 */
#include "analysis.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "files.h"
#include "linereader.h"
#include "localtime.h"
#include "logline.h"
#include "time_order.h"

namespace report {

namespace {

// With 7 skipped lines, the first 5 get a warning each and the closing message gives the total of
// 7; with 5 or fewer there is no total.
constexpr std::size_t kNamedSkips = 5;
constexpr std::size_t kNameWidth = 26;  // the log cuts longer host names

// One input on its way through the report.
struct Source {
  std::string name;
  std::unique_ptr<InputFile> file;
  std::optional<std::time_t> first;  // the time of its first log line
  // An input that cannot be read twice stays open from the look at its start;
  // its lines up to the first log line are taken from there.
  std::unique_ptr<LineReader> kept;
  std::size_t keptJunk = 0;  // lines before the first log line
  // Text of the first log line, which look() has already taken from the reader and read() could
  // not get from it again.
  std::optional<std::string> keptFirst;
};

class Analyser {
 public:
  Analyser(const AnalysisOptions& options, std::ostream& warnings)
      : options_(options), warnings_(warnings) {}

  Analysis run() {
    Analysis result;
    std::vector<Source> sources = open(result);
    for (Source& source : sources) look(source);
    // Inputs without a log line come last; equal times keep the order given.
    std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) {
      // When just one of the two has a time, that one goes first. Two without a time compare as
      // equal, which the sort needs for a consistent order.
      if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
      return a.first && *a.first < *b.first;
    });
    for (Source& source : sources) {
      // A failed input marks the result but does not stop the others.
      if (!read(source)) result.inputFailed = true;
    }
    if (skipped_ > kNamedSkips) {
      warnings_ << "karvo-report: " << skipped_ << " lines skipped in all\n";
    }
    // No input had a log line, so nothing has set up the builder and timeline used below. Without
    // a given start the window is empty, from the end time to the end time.
    if (!timeline_) begin(options_.since.value_or(options_.until));
    timeline_->finish();
    warnAboutHosts();
    result.report = builder_->finish(timeline_->hostNames(), options_.hosts, skipped_);
    result.report.lastLine = timeline_->latestLine();
    result.report.thresholdPercent = options_.thresholdPercent;
    return result;
  }

 private:
  std::vector<Source> open(Analysis& result) {
    std::vector<Source> sources;
    for (const std::string& name : options_.inputs) {
      auto file = std::make_unique<InputFile>(name);
      if (!file->isOpen()) {
        warnings_ << "karvo-report: cannot read " << name << ": " << file->error() << '\n';
        result.inputFailed = true;
        continue;
      }
      // Compares the identity of the opened files, so one file given under two names is caught
      // too. The repeat is neither counted as read nor treated as a failure.
      const auto same = std::find_if(sources.begin(), sources.end(), [&](const Source& other) {
        return other.file->identity() == file->identity();
      });
      if (same != sources.end()) {
        warnings_ << "karvo-report: " << name << " is the same file as " << same->name
                  << ", read once\n";
        continue;
      }
      ++result.inputsRead;
      sources.push_back(Source{name, std::move(file), {}, {}, 0, {}});
    }
    return sources;
  }

  // Finds the time of the input's first log line.
  void look(Source& source) {
    auto reader = std::make_unique<LineReader>(source.file->readFromStart());
    std::size_t junk = 0;
    while (const auto line = reader->next()) {
      if (const auto when = timeOf(*line)) {
        source.first = when->second;
        if (!source.file->rewindable()) source.keptFirst.emplace(line->text);
        break;
      }
      ++junk;
    }
    if (!source.file->rewindable()) {
      source.kept = std::move(reader);
      source.keptJunk = junk;
    }
  }

  bool read(Source& source) {
    std::unique_ptr<LineReader> opened;
    LineReader* reader = source.kept.get();
    if (reader == nullptr) {
      opened = std::make_unique<LineReader>(source.file->readFromStart());
      reader = opened.get();
    }
    if (!reader->isOpen()) {
      const std::string& why =
          source.file->error().empty() ? reader->error() : source.file->error();
      warnings_ << "karvo-report: cannot read " << source.name << ": " << why << '\n';
      return false;
    }
    std::size_t backSteps = 0;
    const auto line = [&](std::size_t number, const LineReader::Line& text) {
      const auto recognised = timeOf(text);
      if (!recognised) {
        skip(source.name, number);
        return;
      }
      const auto& [parsed, when] = *recognised;
      // Counts only when there is a step back, and only the first in this input is described; the
      // total follows after the last line.
      if (const auto from = order_.add(parsed, when); from && ++backSteps == 1) {
        warnings_ << "karvo-report: " << source.name << ':' << number << ": time goes back from "
                  << plainTime(*from) << " to " << plainTime(when)
                  << " (a clock set back, or parts of the log out of order)\n";
      }
      // Without a given start, the window begins at the first log line read, which the sorting
      // makes the first line of the earliest-starting input.
      if (!timeline_) begin(options_.since.value_or(when));
      timeline_->add(parsed, when);
    };
    // Reported here and not in look(), so that skips are counted once and named in reading order.
    for (std::size_t number = 1; number <= source.keptJunk; ++number) skip(source.name, number);
    if (source.keptFirst) line(source.keptJunk + 1, LineReader::Line{*source.keptFirst, false});
    while (const auto text = reader->next()) line(reader->lineNumber(), *text);
    if (backSteps > 1) {
      warnings_ << "karvo-report: " << source.name << ": time goes back " << backSteps
                << " times in all\n";
    }
    // Lines before the failure have already gone into the timeline and stay in the report.
    if (!reader->error().empty()) {
      warnings_ << "karvo-report: " << source.name << ": unreadable from line "
                << reader->lineNumber() + 1 << " on: " << reader->error() << '\n';
      return false;
    }
    return true;
  }

  // A log line and its time; nothing for any other line.
  std::optional<std::pair<LogLine, std::time_t>> timeOf(const LineReader::Line& text) {
    if (text.tooLong) return std::nullopt;
    const LogLine parsed = parseLogLine(text.text);
    if (parsed.kind == LineKind::kOther) return std::nullopt;
    const auto when = clock_.toSeconds(parsed.when);
    // A line that parses but whose time cannot be converted is skipped like any other non-log
    // line.
    if (!when) return std::nullopt;
    return std::pair{parsed, *when};
  }

  void skip(const std::string& input, std::size_t number) {
    ++skipped_;
    if (skipped_ <= kNamedSkips) {
      warnings_ << "karvo-report: " << input << ':' << number << ": not a log line, skipped\n";
    }
  }

  void warnAboutHosts() {
    const std::vector<std::string>& seen = timeline_->hostNames();
    std::unordered_set<std::string> warned;
    for (const std::string& host : options_.hosts) {
      if (std::find(seen.begin(), seen.end(), host) != seen.end()) continue;
      // A host given twice is warned about once.
      if (!warned.insert(host).second) continue;
      warnings_ << "karvo-report: --host " << host << ": no line of the log names this host";
      if (host.size() > kNameWidth) {
        warnings_ << " (the log shows the first " << kNameWidth << " characters of a name)";
      }
      warnings_ << '\n';
    }
  }

  void begin(std::time_t since) {
    // A start after the end is pulled back to it: since 200 with until 100 gives the window 100 to
    // 100.
    const Window window{std::min(since, options_.until), options_.until};
    Layout layout;
    if (options_.picture) layout.columns = stepFor(window, kMostColumns, timelineSteps());
    layout.periods = options_.by;
    builder_ = std::make_unique<ReportBuilder>(window, layout);
    std::unordered_set<std::string> only(options_.hosts.begin(), options_.hosts.end());
    timeline_ = std::make_unique<Timeline>(*builder_, options_.until, std::move(only));
  }

  const AnalysisOptions& options_;
  std::ostream& warnings_;
  LocalTimeReader clock_;
  // One check across all inputs: files of one log in their order continue
  // each other, so an overlap of two files goes back in time as well.
  TimeOrderCheck order_;
  std::size_t skipped_ = 0;
  // Declared before timeline_, which is built on it: members are destroyed in reverse order, so
  // the timeline goes first.
  std::unique_ptr<ReportBuilder> builder_;
  std::unique_ptr<Timeline> timeline_;
};

}  // namespace

Analysis analyse(const AnalysisOptions& options, std::ostream& warnings) {
  return Analyser(options, warnings).run();
}

}  // namespace report
