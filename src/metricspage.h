// The metrics page: the host table and the monitor's own figures in the
// Prometheus text format, for the HTTP endpoint. Made on the endpoint's
// thread from one copy of every host's figures, each taken under its step
// lock and held for the copy only; written a piece at a time as the client
// reads, so the text of a full table never sits whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "hookevent.h"
#include "hostlist.h"
#include "platform/httpendpoint.h"

// What the page tells of the monitor itself.
struct MonitorFacts {
  const char* version = "";
  std::time_t started = 0;
};

// What the page shows of one host: a copy taken under its step lock.
struct HostSample {
  char name[kEventHostSize];  // as the log shows it, so that its report's labels match
  ULONG address;
  os2::sockaddr_in6 address6;  // an IPv6 host's address; family unset for IPv4
  LONG state;
  std::time_t downSince;
  HostMetrics metrics;
};

class MetricsPage : public platform::HttpEndpoint::PageSource {
 public:
  // Copies the figures of every host of the table now.
  MetricsPage(const HostDescList& hosts, const MonitorFacts& facts);
  // A family's lines for some hosts at a time, then the monitor's own.
  bool next(std::string& chunk) override;

 private:
  std::vector<HostSample> samples_;
  MonitorFacts facts_;
  std::size_t family_ = 0;  // the family being written
  std::size_t host_ = 0;    // its next host
};

// Appends the whole page for the hosts of the table to out.
void writeMetricsPage(std::string& out, const HostDescList& hosts, const MonitorFacts& facts);

// A label value as the text format quotes it: backslash, double quote and
// line feed escaped, and each byte that is not part of well-formed UTF-8
// shown as '?'.
void appendLabelValue(std::string& out, std::string_view value);
