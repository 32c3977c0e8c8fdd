// The outputs of one small report: the JSON fields tools rely on, the
// Prometheus format's escaping, the CSV for spreadsheets, the HTML page's
// rows and the text table.
#include "formats.h"

#include <regex>
#include <sstream>
#include <string>

#include "report_fixture.h"

namespace {

using report_test::appearLine;
using report_test::disappearLine;
using report_test::startLine;
using report_test::stopLine;

// gw: up 09:00-09:10, down 09:10-09:20 (cause 10065), up to the stop at
// 10:00. odd"name\: down from 09:30 in the second run, open at 11:00.
const std::string kLog =
    startLine("Tue Mar  4 09:00:00 2003") + appearLine("gw", "Tue Mar  4 09:00:00 2003") +
    disappearLine("gw", "Tue Mar  4 09:10:00 2003", 10065) +
    appearLine("gw", "Tue Mar  4 09:20:00 2003") + stopLine("Tue Mar  4 10:00:00 2003") +
    startLine("Tue Mar  4 10:00:00 2003") +
    disappearLine("odd\"name\\", "Tue Mar  4 10:30:00 2003");

// The tests that call render share one log and one window end, so a change to kLog moves the
// expected figures in several of them at once.
class ReportOutput : public report_test::ReportTest {
 protected:
  // The window ends an hour after the last stop line. The outage open since 10:30 is therefore
  // measured up to 11:00, which gives 1800 seconds in the expected outputs.
  std::string render(report::Format format) {
    const report::Report result = analyse(kLog, "", "2003-03-04 11:00");
    std::ostringstream out;
    report::write(format, result, out);
    return out.str();
  }
};

// The whole text is compared, so key order, blanks and line ends count too. gw is up for 600 +
// 2400 = 3000 seconds and down for 600, hence 3000 / 3600 = 0.8333. Its state is unknown while its
// unknown_seconds stay 0, as the second run never names it. The other host's unknown half hour
// from 10:00 to 10:30 is left out of its availability, 0 / 1800.
TEST_F(ReportOutput, JsonHasExactlyTheDocumentedFields) {
  EXPECT_EQ(render(report::Format::kJson),
            R"({
  "since": "2003-03-04T09:00:00+00:00",
  "until": "2003-03-04T11:00:00+00:00",
  "runs": [
    {"start": "2003-03-04T09:00:00+00:00", "end": "2003-03-04T10:00:00+00:00", "stopped": true, "last_line": "2003-03-04T10:00:00+00:00"},
    {"start": "2003-03-04T10:00:00+00:00", "end": null, "stopped": false, "last_line": "2003-03-04T10:30:00+00:00"}
  ],
  "last_line": "2003-03-04T10:30:00+00:00",
  "skipped_lines": 0,
  "hosts": [
    {"host": "gw", "state": "unknown", "up_seconds": 3000, "down_seconds": 600, "unknown_seconds": 0, "availability": 0.8333333333333334, "mttr_seconds": 600, "mtbf_seconds": 3000, "outages": [
      {"start": "2003-03-04T09:10:00+00:00", "end": "2003-03-04T09:20:00+00:00", "seconds": 600, "sock_errno": 10065}
    ]},
    {"host": "odd\"name\\", "state": "down", "up_seconds": 0, "down_seconds": 1800, "unknown_seconds": 1800, "availability": 0, "mttr_seconds": 1800, "mtbf_seconds": 0, "outages": [
      {"start": "2003-03-04T10:30:00+00:00", "end": null, "seconds": 1800, "sock_errno": null}
    ]}
  ]
}
)");
}

// These are substring checks, so the order of the families is not fixed here, nor is the wording
// of their help texts.
TEST_F(ReportOutput, PromHasHelpAndTypeForEachFamilyAndEscapesLabels) {
  const std::string text = render(report::Format::kProm);
  for (const char* family :
       {"karvo_host_up", "karvo_host_availability_ratio", "karvo_host_down_seconds",
        "karvo_host_outages", "karvo_host_last_change_timestamp_seconds",
        "karvo_report_skipped_lines", "karvo_log_last_line_timestamp_seconds"}) {
    // The blank after the name keeps a longer family name that begins the same way from matching.
    EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " gauge\n"), std::string::npos) << family;
  }
  // In the output the quote and the backslash of the name each have a backslash before them; the
  // C++ literal doubles that once more.
  EXPECT_NE(text.find("karvo_host_up{host=\"odd\\\"name\\\\\"} 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("karvo_host_up{host=\"gw\"}"), std::string::npos)
      << "gw is unknown after its run stopped, so it has no up sample\n"
      << text;
  EXPECT_NE(text.find("karvo_host_down_seconds{host=\"gw\"} 600\n"), std::string::npos) << text;
  // 1046769600 is 09:20:00 UTC, when gw appeared again. The stop at 10:00 makes its state unknown
  // but does not count as a change.
  EXPECT_NE(text.find("karvo_host_last_change_timestamp_seconds{host=\"gw\"} 1046769600\n"),
            std::string::npos)
      << text;
  // The leading line end ties the match to the sample itself, as the HELP and TYPE lines carry the
  // name further in.
  EXPECT_NE(text.find("\nkarvo_log_last_line_timestamp_seconds 1046773800\n"), std::string::npos)
      << "the latest line, odd\"name\\'s disappear line at 10:30\n"
      << text;
}

// A third run is added here, with one name that a spreadsheet would run as a formula and one that
// holds the separator.
TEST_F(ReportOutput, CsvHasOneOutageALineAndNeverAFormula) {
  // The restart ends odd"name's run, and with it its outage, at its last line.
  const std::string log = kLog + startLine("Tue Mar  4 10:40:00 2003") +
                          disappearLine("=cmd|'/c calc'!A1", "Tue Mar  4 10:40:00 2003") +
                          disappearLine("a,b", "Tue Mar  4 10:45:00 2003", 10065);
  const report::Report result = analyse(log, "", "2003-03-04 11:00");
  std::ostringstream out;
  report::writeCsv(result, out);
  // An outage still open has an empty end, yet its seconds run to 11:00: 1200 from 10:40 and 900
  // from 10:45. A missing cause leaves the last field empty. The apostrophe before the equals sign
  // makes a spreadsheet take the cell as text, and a quote inside a quoted field is doubled.
  EXPECT_EQ(out.str(),
            "host,start,end,seconds,sock_errno\r\n"
            "gw,2003-03-04T09:10:00+00:00,2003-03-04T09:20:00+00:00,600,10065\r\n"
            "\"odd\"\"name\\\",2003-03-04T10:30:00+00:00,2003-03-04T10:30:00+00:00,0,\r\n"
            "'=cmd|'/c calc'!A1,2003-03-04T10:40:00+00:00,,1200,\r\n"
            "\"a,b\",2003-03-04T10:45:00+00:00,,900,10065\r\n");
}

TEST_F(ReportOutput, HtmlIsSelfContainedWithOneTimelineRowPerHost) {
  // The regex iterators and the match result below point into this string, so it must be a named
  // variable that outlives them.
  const std::string page = render(report::Format::kHtml);
  const std::regex row("<g class=\"row\"");
  // A default-constructed iterator marks the end, so the distance is the number of matches: one
  // row each for gw and odd"name\.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(page.begin(), page.end(), row), std::sregex_iterator()),
      2);
  EXPECT_NE(page.find("data-host=\"odd&quot;name\\\""), std::string::npos)
      << "the host name is escaped";
  const std::regex external(R"((src|href)\s*=\s*["']?(?!data:|#)|url\(\s*["']?(?!#)|@import|<link)",
                            std::regex::icase);
  std::smatch found;
  EXPECT_FALSE(std::regex_search(page, found, external))
      << "the page refers to another file: " << found.str();
  EXPECT_NE(page.find("<meta name=\"viewport\""), std::string::npos);
}

// The figures are those of the JSON test in another form: 3000 seconds up become an MTBF of
// 00:50:00. An outage without a cause ends its line right after the host, with no blanks left
// behind.
TEST_F(ReportOutput, TextListsHostsThenOutagesInTimeOrder) {
  EXPECT_EQ(
      render(report::Format::kText),
      "karvo-report 2003-03-04 09:00:00 .. 2003-03-04 11:00:00  2 runs, skipped lines: 0\n"
      "run 2003-03-04 10:00:00 has no stop line yet, last line at 2003-03-04 10:30:00\n"
      "\n"
      "host       avail %  outages    down time      longest         MTTR         MTBF  now\n"
      "gw          83.333        1     00:10:00     00:10:00     00:10:00     00:50:00  unknown\n"
      "odd\"name\\    0.000        1     00:30:00     00:30:00     00:30:00     00:00:00  down\n"
      "\n"
      "outages\n"
      "start                end                       length  host       cause\n"
      "2003-03-04 09:10:00  2003-03-04 09:20:00     00:10:00  gw         sock_errno 10065\n"
      "2003-03-04 10:30:00  (still down)            00:30:00  odd\"name\\\n");
}

}  // namespace
