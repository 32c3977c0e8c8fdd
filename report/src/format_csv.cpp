/*
 * Writes one of two CSV tables: a row per host and period when the report's layout has periods,
 * otherwise a row per outage. Host names go through csvField, and a value that is absent leaves
 * its field empty, so the columns stay in place.
 */
#include <algorithm>
#include <vector>

#include "escape.h"
#include "formats.h"
#include "localtime.h"

namespace report {

namespace {

void outages(const Report& report, std::ostream& out) {
  out << "host,start,end,seconds,sock_errno\r\n";
  // An outage without an end gets an empty end field but still has its seconds, which come from
  // the report.
  for (const ListedOutage& each : outagesInTimeOrder(report)) {
    const Outage& outage = *each.outage;
    out << csvField(each.host->host) << ',' << isoTime(outage.start) << ','
        << (outage.end ? isoTime(*outage.end) : "") << ',' << report.seconds(outage) << ',';
    if (outage.sockErrno) out << *outage.sockErrno;
    out << "\r\n";
  }
}

void periods(const Report& report, std::ostream& out) {
  out << "host,period,start,end,up_seconds,down_seconds,availability,outages\r\n";
  for (const HostReport& host : report.hosts) {
    const std::string name = csvField(host.host);
    for (std::size_t piece = 0; piece < host.periods.size(); ++piece) {
      const Bucket& bucket = host.periods[piece];
      // Dereferencing the layout's periods needs the check that writeCsv makes before calling.
      out << name << ',' << periodLabel(host.periods.start(piece), *report.layout.periods) << ','
          << isoTime(host.periods.start(piece)) << ',' << isoTime(host.periods.end(piece)) << ','
          << bucket.upSeconds << ',' << bucket.downSeconds << ',';
      if (const auto ratio = availabilityOf(bucket)) writeNumber(out, *ratio);
      out << ',' << bucket.outages << "\r\n";
    }
  }
}

}  // namespace

void writeCsv(const Report& report, std::ostream& out) {
  if (report.layout.periods) {
    periods(report, out);
  } else {
    outages(report, out);
  }
}

}  // namespace report
