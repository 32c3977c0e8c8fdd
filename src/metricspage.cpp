/*
 * Writes the hosts' state and counters as a metrics page in the Prometheus text format.
 * MetricsPage first copies a sample of each host, then next hands out the page piece by piece from
 * those copies, family by family as kHostFamilies orders them, with the monitor's own figures
 * last. The table and its locks are thus needed only while the constructor runs, however slowly
 * the page is read. writeMetricsPage joins the pieces into one string.
 */
#include "metricspage.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hosttext.h"
#include "mutexlock.h"

namespace {

// State, downSince and metrics are copied under one hold of stepLock, so they belong to the same
// moment: a sample cannot pair a new state with old counters. The name and addresses are read
// outside the lock.
HostSample sampleOf(HostDesc& host) {
  HostSample sample{};
  copyShown(host.name, sample.name, sizeof sample.name);
  sample.address = host.addr.sin_addr;
  sample.address6 = host.addr6;
  const MutexLock lock(host.stepLock);
  sample.state = host.state;
  sample.downSince = host.downSince;
  sample.metrics = host.metrics;
  return sample;
}

// Bytes of the UTF-8 sequence that starts text, or 0 when none does.
std::size_t utf8Length(std::string_view text) {
  // text must not be empty, since its first byte is read at once.
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    // Leads 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // A continuation byte with no lead before it (0x80 to 0xBF) ends here, as do 0xC0, 0xC1 and
    // anything above 0xF4.
    return 0;
  }
  // Must come before the continuation bytes are read: a sequence cut off by the end of text would
  // otherwise be read past it.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so it fits with its terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  out += text;
}

// Nanoseconds as seconds, to the nanosecond.
void appendSeconds(std::string& out, std::uint64_t ns) {
  // The fraction is padded to nine digits, which keeps its place value: 1500000 ns becomes
  // 0.001500000, where unpadded it would read 0.1500000. Integer arithmetic avoids the rounding of
  // a double.
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%09" PRIu64, ns / 1000000000u, ns % 1000000000u);
  out += text;
}

void appendHeader(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// name{host="...",address="..."  (the caller closes the braces)
void appendHostLabels(std::string& out, const char* name, const HostSample& host) {
  out += name;
  out += "{host=\"";
  appendLabelValue(out, host.name);
  out += "\",address=\"";
  out += hostAddressText(host.address, host.address6);
  out += '"';
}

void appendHostValue(std::string& out, const char* name, const HostSample& host,
                     std::uint64_t value) {
  appendHostLabels(out, name, host);
  out += "} ";
  appendUnsigned(out, value);
  out += '\n';
}

// The buckets' upper bounds as the page shows them: 50 µs doubling.
constexpr std::array<const char*, kRttBounds> kBoundTexts = {
    "0.00005", "0.0001", "0.0002", "0.0004", "0.0008", "0.0016", "0.0032", "0.0064", "0.0128",
    "0.0256",  "0.0512", "0.1024", "0.2048", "0.4096", "0.8192", "1.6384", "3.2768", "6.5536"};

// rttCounts holds each bucket's own count, while the format wants each line to include all smaller
// buckets: counts of 2, 0, 3 are shown as 2, 2, 5. The array has one entry beyond the bounds, for
// times above the last one, shown as +Inf. The closing count line reuses the running total and so
// equals the +Inf line, as the format requires.
void appendHistogram(std::string& out, const HostSample& host) {
  std::uint64_t cumulative = 0;
  for (std::size_t bucket = 0; bucket <= kRttBounds; ++bucket) {
    cumulative += host.metrics.rttCounts[bucket];
    appendHostLabels(out, "karvo_rtt_seconds_bucket", host);
    out += ",le=\"";
    out += bucket < kRttBounds ? kBoundTexts[bucket] : "+Inf";
    out += "\"} ";
    appendUnsigned(out, cumulative);
    out += '\n';
  }
  appendHostLabels(out, "karvo_rtt_seconds_sum", host);
  out += "} ";
  appendSeconds(out, host.metrics.rttSumNs);
  out += '\n';
  appendHostValue(out, "karvo_rtt_seconds_count", host, cumulative);
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
  while (!value.empty()) {
    const std::size_t length = utf8Length(value);
    if (length == 0) {
      out += '?';
      value.remove_prefix(1);
      continue;
    }
    const char c = value.front();
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(value.data(), length);
    }
    value.remove_prefix(length);
  }
}

namespace {

// One family of per-host lines: its header, then each host's lines (none
// for a host it does not apply to).
struct Family {
  const char* name;
  const char* type;
  const char* help;
  void (*lines)(std::string& out, const HostSample& host);
};

// Any state other than kUnseen and kUp is shown as 0.
void upLine(std::string& out, const HostSample& host) {
  if (host.state == HostDesc::kUnseen) return;
  appendHostValue(out, "karvo_host_up", host, host.state == HostDesc::kUp ? 1 : 0);
}

// Replies come before requests: each family is copied at the same moment,
// and a reply is counted after its request, so replies never exceed them.
void repliesLine(std::string& out, const HostSample& host) {
  appendHostValue(out, "karvo_replies_total", host, host.metrics.replies);
}

void requestsLine(std::string& out, const HostSample& host) {
  appendHostValue(out, "karvo_requests_total", host, host.metrics.requests);
}

// Before the first reply lastRttNs is no measurement, and a 0 would look like a very fast host.
void lastRttLine(std::string& out, const HostSample& host) {
  if (host.metrics.replies == 0) return;
  appendHostLabels(out, "karvo_rtt_last_seconds", host);
  out += "} ";
  appendSeconds(out, host.metrics.lastRttNs);
  out += '\n';
}

// A changedAt of 0 means no change yet; shown as a time it would be 1970.
void lastChangeLine(std::string& out, const HostSample& host) {
  if (host.metrics.changedAt == 0) return;
  appendHostValue(out, "karvo_host_last_change_timestamp_seconds", host,
                  static_cast<std::uint64_t>(host.metrics.changedAt));
}

void outageStartLine(std::string& out, const HostSample& host) {
  if (host.state != HostDesc::kGone) return;
  appendHostValue(out, "karvo_outage_start_timestamp_seconds", host,
                  static_cast<std::uint64_t>(host.downSince));
}

// The order here is the order on the page, so repliesLine must stay ahead of requestsLine if the
// samples are ever taken family by family.
constexpr Family kHostFamilies[] = {
    {"karvo_host_up", "gauge",
     "Whether the host answers (1) or is counted as gone (0); absent while unseen.", upLine},
    {"karvo_replies_total", "counter", "Sound echo replies of the host, at most one per request.",
     repliesLine},
    {"karvo_requests_total", "counter", "Echo requests sent to the host.", requestsLine},
    {"karvo_rtt_seconds", "histogram",
     "Round-trip times of the host's sound replies, from the request's send to the system's "
     "receive time.",
     appendHistogram},
    {"karvo_rtt_last_seconds", "gauge",
     "Round-trip time of the host's latest sound reply; absent before the first.", lastRttLine},
    {"karvo_host_last_change_timestamp_seconds", "gauge",
     "Unix time of the host's last appear or disappear line.", lastChangeLine},
    {"karvo_outage_start_timestamp_seconds", "gauge",
     "Unix time the host's current outage began, as its disappear line shows; only while it is "
     "gone.",
     outageStartLine},
};
constexpr std::size_t kHostFamilyCount = sizeof kHostFamilies / sizeof kHostFamilies[0];

// Hosts per piece: a histogram's 21 lines of a host take about 1.7 kB.
constexpr std::size_t kHostsPerChunk = 8;

// The lost lines are summed from the same samples as the host families, so this total needs no
// further look at the table.
void appendMonitorFamilies(std::string& out, const std::vector<HostSample>& samples,
                           const MonitorFacts& facts) {
  std::uint64_t linesLost = 0;
  for (const HostSample& host : samples) linesLost += host.metrics.linesLost;
  appendHeader(out, "karvo_build_info", "gauge", "The monitor's version, as a label.");
  out += "karvo_build_info{version=\"";
  appendLabelValue(out, facts.version);
  out += "\"} 1\n";
  appendHeader(out, "karvo_start_time_seconds", "gauge", "Unix time the monitor started.");
  out += "karvo_start_time_seconds ";
  appendUnsigned(out, static_cast<std::uint64_t>(facts.started));
  out += '\n';
  appendHeader(out, "karvo_hosts", "gauge", "Hosts in the host table.");
  out += "karvo_hosts ";
  appendUnsigned(out, samples.size());
  out += '\n';
  appendHeader(out, "karvo_log_lines_lost_total", "counter",
               "Event lines of the hosts that could not be written whole to the log.");
  out += "karvo_log_lines_lost_total ";
  appendUnsigned(out, linesLost);
  out += '\n';
}

}  // namespace

// The count is read once, so a host that joins the table afterwards is left for a later page.
MetricsPage::MetricsPage(const HostDescList& hosts, const MonitorFacts& facts) : facts_(facts) {
  const ULONG count = hosts.count();
  samples_.reserve(count);
  for (ULONG i = 0; i < count; ++i) samples_.push_back(sampleOf(*hosts.at(i)));
}

// Appends one piece to chunk and returns whether more follow; the piece that comes with false
// still holds text. family_ and host_ remember the place between calls. With 20 hosts each family
// takes three pieces, of 8, 8 and 4 hosts. A piece may be empty although true is returned, for
// instance when none of its hosts is gone in the outage family, so only the return value tells the
// end.
bool MetricsPage::next(std::string& chunk) {
  if (family_ == kHostFamilyCount) {
    appendMonitorFamilies(chunk, samples_, facts_);
    return false;
  }
  const Family& family = kHostFamilies[family_];
  // Only a family's first piece carries the header. With an empty table each family still gives
  // its header, then the check below moves on.
  if (host_ == 0) appendHeader(chunk, family.name, family.type, family.help);
  for (std::size_t end = host_ + kHostsPerChunk; host_ < samples_.size() && host_ < end; ++host_) {
    family.lines(chunk, samples_[host_]);
  }
  if (host_ == samples_.size()) {
    ++family_;
    host_ = 0;
  }
  return true;
}

void writeMetricsPage(std::string& out, const HostDescList& hosts, const MonitorFacts& facts) {
  MetricsPage page(hosts, facts);
  std::string chunk;
  for (bool more = true; more;) {
    // next appends, so text left in chunk would be written twice.
    chunk.clear();
    more = page.next(chunk);
    out += chunk;
  }
}
