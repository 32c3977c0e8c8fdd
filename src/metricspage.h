// The metrics page: the host table and the monitor's own figures in the
// Prometheus text format, for the HTTP endpoint. Built on the endpoint's
// thread; each host is copied under its step lock, held for the copy only.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "hostlist.h"

// What the page tells of the monitor itself.
struct MonitorFacts {
  const char* version = "";
  std::time_t started = 0;
};

// Appends the page for the hosts of the table to out.
void writeMetricsPage(std::string& out, const HostDescList& hosts, const MonitorFacts& facts);

// An IPv4 address in network byte order as dotted text.
std::string dottedAddress(ULONG address);

// A label value as the text format quotes it: backslash, double quote and
// line feed escaped, and each byte that is not part of well-formed UTF-8
// shown as '?'.
void appendLabelValue(std::string& out, std::string_view value);
