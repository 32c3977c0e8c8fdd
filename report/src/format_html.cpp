/*
 * Streams a report as one HTML page. A Page sorts pointers to the report's hosts worst first once,
 * and the summary, timeline, host table and period table all follow that order, while the outage
 * list is built separately and ends in time order. Its write() emits the sections in page order,
 * so each helper must close the elements it opens. Cells of the host table carry raw numbers in
 * data-sort beside the formatted text, and the page's script sorts by those. Host names go through
 * htmlText before they reach the markup here.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "escape.h"
#include "formats.h"
#include "host_order.h"
#include "html_assets.h"
#include "html_timeline.h"
#include "localtime.h"
#include "palette.h"

namespace report {

namespace {

// Caps the names after "Worst"; the count after "Below" still covers all failing hosts.
constexpr std::size_t kWorstNamed = 5;
constexpr std::size_t kOutagesListed = 100;

// Three decimals, so 0.99953 gives "99.953 %". The text is rounded but below() compares the
// unrounded ratio: 0.999999 shows as "100.000 %" and still counts as below a threshold of 100.
std::string percent(const std::optional<double>& ratio) {
  if (!ratio) return "–";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f %%", *ratio * 100.0);
  return text;
}

// A missing ratio is never below, so a host without data is not marked bad. The comparison is
// strict: exactly 99.9 % passes a threshold of 99.9.
bool below(const std::optional<double>& ratio, double thresholdPercent) {
  return ratio && *ratio * 100.0 < thresholdPercent;
}

// %g drops trailing zeros, so 99.9 reads "99.9 %" and 99 reads "99 %".
std::string thresholdText(double thresholdPercent) {
  char text[32];
  std::snprintf(text, sizeof text, "%g %%", thresholdPercent);
  return text;
}

// What a sortable cell sorts by: a number, missing values last.
std::string sortKey(const std::optional<double>& value) {
  char text[40];
  // The script subtracts keys, so a missing value needs a number too; 1e18 lies far above any
  // ratio or length in seconds.
  std::snprintf(text, sizeof text, "%.9g", value.value_or(1e18));
  return text;
}

std::string sortKey(long long value) { return std::to_string(value); }

// The shade colours come from kShades and follow the fixed sheet as variables. With three shades
// this writes --s0 to --s2, one legend key class for each, and paints outages with --s2. kShades
// must not be empty, as the last index is its size minus one.
void style(std::ostream& out) {
  out << "<style>" << kPageStyle << ":root {";
  for (std::size_t i = 0; i < kShades.size(); ++i)
    out << " --s" << i << ": " << kShades[i].colour << ';';
  out << " }\n";
  for (std::size_t i = 0; i < kShades.size(); ++i) {
    out << ".key.shade" << i << " { background: var(--s" << i << "); }\n";
  }
  out << "svg .outage { fill: var(--s" << kShades.size() - 1 << "); }\n</style>\n";
}

class Page {
 public:
  // The pointers lead into report.hosts, so that vector must neither change nor go away while the
  // Page lives.
  Page(const Report& report, std::ostream& out) : report_(report), out_(out) {
    for (const HostReport& host : report.hosts) worstFirst_.push_back(&host);
    std::stable_sort(worstFirst_.begin(), worstFirst_.end(),
                     [](const HostReport* a, const HostReport* b) { return worseThan(*a, *b); });
  }

  void write() {
    const std::string since = plainTime(report_.window.since);
    const std::string until = plainTime(report_.window.until);
    out_ << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>karvo report "
         << since << " – " << until << "</title>\n";
    style(out_);
    out_ << "</head>\n<body>\n<main>\n<h1>Host availability</h1>\n";
    summary(since, until);
    out_ << "<section>\n<h2>Timeline</h2>\n";
    writeTimelineLegend(out_);
    out_ << "<div class=\"scroll\">\n";
    writeTimeline(report_, worstFirst_, out_);
    out_ << "</div>\n</section>\n";
    hostTable();
    periodTable();
    outageList();
    // The script runs as soon as it is parsed and looks up the tables, the timeline and the "tip"
    // element, so it has to come after all of them.
    out_ << "</main>\n<div id=\"tip\" role=\"tooltip\" hidden></div>\n<script>" << kPageScript
         << "</script>\n</body>\n</html>\n";
  }

 private:
  void summary(const std::string& since, const std::string& until) {
    std::size_t withoutStop = 0;
    // Counts runs that have an end but no stop line. A run without an end may still be going and
    // is left out: one stopped, one merely ended and one open run give 1.
    for (const Run& run : report_.runs) withoutStop += run.stopped || !run.end ? 0 : 1;
    std::vector<const HostReport*> failing;
    // Walking worstFirst_ keeps its order, so the first kWorstNamed entries of failing are the
    // worst hosts.
    for (const HostReport* host : worstFirst_) {
      if (below(host->availability(), report_.thresholdPercent)) failing.push_back(host);
    }
    const std::string threshold = thresholdText(report_.thresholdPercent);
    out_ << "<section class=\"summary\">\n<dl>\n<dt>Window</dt><dd>" << since << " – " << until
         << " (" << duration(report_.window.until - report_.window.since) << ")</dd>\n"
         << "<dt>Runs</dt><dd>" << report_.runs.size();
    if (withoutStop > 0) out_ << ", " << withoutStop << " ended without a stop line";
    out_ << "</dd>\n<dt>Hosts</dt><dd>" << report_.hosts.size() << "</dd>\n<dt>Below " << threshold
         << "</dt><dd" << (failing.empty() ? "" : " class=\"bad\"") << '>' << failing.size()
         << "</dd>\n<dt>Worst</dt><dd>";
    if (failing.empty()) out_ << "none below " << threshold;
    for (std::size_t i = 0; i < failing.size() && i < kWorstNamed; ++i) {
      out_ << (i > 0 ? ", " : "") << htmlText(failing[i]->host) << " ("
           << percent(failing[i]->availability()) << ')';
    }
    out_ << "</dd>\n";
    if (report_.skippedLines > 0) {
      out_ << "<dt>Skipped lines</dt><dd>" << report_.skippedLines << "</dd>\n";
    }
    out_ << "</dl>\n";
    notes();
    out_ << "</section>\n";
  }

  // The list is opened by the first run that has a note, so a report whose runs all stopped
  // properly gets no empty list.
  void notes() {
    bool any = false;
    for (const Run& run : report_.runs) {
      const std::string note = runNote(run);
      if (note.empty()) continue;
      out_ << (any ? "" : "<ul class=\"notes\">\n") << "<li>The run started "
           << plainTime(run.start) << ' ' << note << ".</li>\n";
      any = true;
    }
    if (any) out_ << "</ul>\n";
  }

  // The script takes a header's column number and reads the cell at the same place in each row, so
  // headers and cells must stay in step and every cell needs a numeric data-sort.
  void hostTable() {
    out_ << "<section>\n<h2>Hosts</h2>\n<div class=\"scroll\">\n<table class=\"hosts sortable\">\n"
            "<thead><tr><th>host</th><th>availability</th><th>outages</th><th>down time</th>"
            "<th>longest</th><th>MTTR</th><th>MTBF</th><th>now</th></tr></thead>\n<tbody>\n";
    // The report lists hosts by name; the host column sorts by that place.
    for (const HostReport* host : worstFirst_) {
      // The distance from the start of the vector is the host's index: the third host in the
      // report gets 2. This holds only for pointers into report_.hosts itself, not for copies.
      const auto rank = static_cast<long long>(host - report_.hosts.data());
      const auto ratio = host->availability();
      const auto mttr = host->mttrSeconds();
      const auto mtbf = host->mtbfSeconds();
      const long long longest = report_.longestOutage(*host);
      const char* state = stateName(host->state);
      // The state cell sorts by the number of its enumerator, so reordering HostState changes how
      // that column sorts.
      out_ << "<tr><td data-sort=\"" << rank << "\">" << htmlText(host->host) << "</td><td"
           << (below(ratio, report_.thresholdPercent) ? " class=\"bad\"" : "") << " data-sort=\""
           << sortKey(ratio) << "\">" << percent(ratio) << "</td><td data-sort=\""
           << host->outages.size() << "\">" << host->outages.size() << "</td><td data-sort=\""
           << sortKey(host->downSeconds) << "\">" << duration(host->downSeconds)
           << "</td><td data-sort=\"" << longest << "\">" << duration(longest)
           << "</td><td data-sort=\"" << sortKey(optionalRatio(mttr)) << "\">"
           << (mttr ? duration(*mttr) : "–") << "</td><td data-sort=\""
           << sortKey(optionalRatio(mtbf)) << "\">" << (mtbf ? duration(*mtbf) : "–") << "</td><td"
           << (host->state == HostState::kDown ? " class=\"bad\"" : "") << " data-sort=\""
           << static_cast<int>(host->state) << "\">" << state << "</td></tr>\n";
    }
    out_ << "</tbody>\n</table>\n</div>\n</section>\n";
  }

  // Changes just the type, to reach the sortKey overload that knows missing values; the number
  // stays in seconds.
  static std::optional<double> optionalRatio(const std::optional<long long>& value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  }

  void periodTable() {
    // The test for no hosts must come before front() below, which is undefined on an empty vector.
    if (!report_.layout.periods || report_.hosts.empty()) return;
    const Step& step = *report_.layout.periods;
    // The column heads are taken from the first host, so the table relies on every host having the
    // same periods.
    const Buckets& first = report_.hosts.front().periods;
    out_ << "<section>\n<h2>Availability by " << periodName(step)
         << "</h2>\n<div class=\"scroll\">\n<table class=\"periods\">\n<thead><tr><th>host</th>";
    for (std::size_t piece = 0; piece < first.size(); ++piece) {
      out_ << "<th>" << periodLabel(first.start(piece), step) << "</th>";
    }
    out_ << "</tr></thead>\n<tbody>\n";
    for (const HostReport* host : worstFirst_) {
      out_ << "<tr><td>" << htmlText(host->host) << "</td>";
      for (std::size_t piece = 0; piece < host->periods.size(); ++piece) {
        const auto ratio = availabilityOf(host->periods[piece]);
        out_ << "<td" << (below(ratio, report_.thresholdPercent) ? " class=\"bad\"" : "") << '>'
             << percent(ratio) << "</td>";
      }
      out_ << "</tr>\n";
    }
    out_ << "</tbody>\n</table>\n</div>\n</section>\n";
  }

  void outageList() {
    std::vector<ListedOutage> listed = outagesInTimeOrder(report_);
    const std::size_t total = listed.size();
    out_ << "<section>\n<h2>Outages</h2>\n";
    if (total == 0) {
      out_ << "<p>No outage in the window.</p>\n</section>\n";
      return;
    }
    // Picks by length first, then restores time order below. Of 250 outages, partial_sort moves
    // the 100 longest to the front and resize drops the other 150; total keeps the 250 for the
    // message.
    if (total > kOutagesListed) {
      // The longest are the ones worth a look; the CSV lists them all.
      std::partial_sort(listed.begin(), listed.begin() + kOutagesListed, listed.end(),
                        [&](const ListedOutage& a, const ListedOutage& b) {
                          return report_.seconds(*a.outage) > report_.seconds(*b.outage);
                        });
      listed.resize(kOutagesListed);
      out_ << "<p class=\"more\">The " << kOutagesListed << " longest of " << total
           << " outages; <code>--format csv</code> lists them all.</p>\n";
    }
    // Needed after the cut, which left the list ordered by length. A shorter list is already in
    // this order and stays as it is.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const ListedOutage& a, const ListedOutage& b) {
                       return a.outage->start < b.outage->start;
                     });
    out_ << "<div class=\"scroll\">\n<table class=\"outages\">\n<thead><tr><th>start</th>"
            "<th>end</th><th>length</th><th class=\"text\">host</th><th class=\"text\">cause</th>"
            "</tr></thead>\n<tbody>\n";
    for (const ListedOutage& each : listed) {
      const Outage& outage = *each.outage;
      out_ << "<tr><td>" << plainTime(outage.start) << "</td><td>"
           << (outage.end ? plainTime(*outage.end) : "still down") << "</td><td>"
           << duration(report_.seconds(outage)) << "</td><td class=\"text\">"
           << htmlText(each.host->host) << "</td><td class=\"text\">";
      // Without an error number the cause cell stays empty, but it is still written so the row
      // keeps its five columns.
      if (outage.sockErrno) out_ << "sock_errno " << *outage.sockErrno;
      out_ << "</td></tr>\n";
    }
    out_ << "</tbody>\n</table>\n</div>\n</section>\n";
  }

  const Report& report_;
  std::ostream& out_;
  // Also handed to writeTimeline, so the picture's hosts are given in the same order as the
  // table's first view.
  std::vector<const HostReport*> worstFirst_;
};

}  // namespace

void writeHtml(const Report& report, std::ostream& out) { Page(report, out).write(); }

}  // namespace report
