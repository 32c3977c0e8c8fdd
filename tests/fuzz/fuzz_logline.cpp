// Fuzzes the log line parser and everything behind it: the input is cut into
// lines, each is parsed and checked, the recognised ones drive the timeline
// and the check of time order, and the report is written in every format.
// Nothing may crash, what the parser hands out must be what the line holds,
// and the timeline's columns and the days must add up to the host's figures.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "formats.h"
#include "localtime.h"
#include "logline.h"
#include "summary.h"
#include "time_order.h"
#include "timeline.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkLine(std::string_view text, const report::LogLine& line) {
  using report::LineKind;
  if (line.kind == LineKind::kOther) return;
  const report::CivilTime& when = line.when;
  require(when.month >= 1 && when.month <= 12 && when.day >= 1 && when.day <= 31);
  require(when.hour <= 23 && when.minute <= 59 && when.second <= 60);
  const bool hostLine = line.kind == LineKind::kAppear || line.kind == LineKind::kDisappear;
  require(hostLine == !line.host.empty());
  if (hostLine) {
    require(line.host.size() <= 26 && line.host.front() != ' ');
    // The name is a view into the line, in its column.
    require(line.host.data() >= text.data() &&
            line.host.data() + line.host.size() == text.data() + 31);
  }
  require(!line.sockErrno || line.kind == LineKind::kDisappear);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::time_t kSince = 1046736000;  // 2003-03-04
  const report::Window window{kSince, kSince + 86400};
  const report::Layout layout{report::Step{report::Step::Unit::kMinute, 5},
                              report::Step{report::Step::Unit::kHour, 1}};
  report::ReportBuilder builder(window, layout);
  report::Timeline timeline(builder, window.until);
  report::LocalTimeReader clock;
  report::TimeOrderCheck order;
  std::size_t skipped = 0;

  std::size_t begin = 0;
  while (begin <= input.size()) {
    std::size_t end = input.find('\n', begin);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view text = input.substr(begin, end - begin);
    const report::LogLine line = report::parseLogLine(text);
    checkLine(text, line);
    const auto when =
        line.kind == report::LineKind::kOther ? std::nullopt : clock.toSeconds(line.when);
    if (when) {
      order.add(line, *when);
      timeline.add(line, *when);
    } else {
      ++skipped;
    }
    begin = end + 1;
  }
  timeline.finish();

  const report::Report result = builder.finish(timeline.hostNames(), {"asked-for"}, skipped);
  for (const report::HostReport& host : result.hosts) {
    require(host.upSeconds >= 0 && host.downSeconds >= 0 && host.unknownSeconds >= 0);
    const auto ratio = host.availability();
    require(!ratio || (*ratio >= 0.0 && *ratio <= 1.0));
    for (const report::Outage& outage : host.outages) require(window.contains(outage));
    for (const report::Buckets* pieces : {&host.columns, &host.periods}) {
      long long up = 0;
      long long down = 0;
      for (std::size_t piece = 0; piece < pieces->size(); ++piece) {
        up += (*pieces)[piece].upSeconds;
        down += (*pieces)[piece].downSeconds;
      }
      require(up == host.upSeconds && down == host.downSeconds);
    }
  }
  for (const report::Format format :
       {report::Format::kText, report::Format::kJson, report::Format::kHtml, report::Format::kCsv,
        report::Format::kProm}) {
    std::ostringstream out;
    report::write(format, result, out);
  }
  return 0;
}
