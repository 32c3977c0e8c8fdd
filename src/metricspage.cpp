#include "metricspage.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hookevent.h"
#include "hosttext.h"
#include "mutexlock.h"

namespace {

// What the page shows of one host: a copy taken under its step lock.
struct HostSample {
  char name[kEventHostSize];  // as the log shows it, so that its report's labels match
  ULONG address;
  LONG state;
  std::time_t downSince;
  HostMetrics metrics;
};

HostSample sampleOf(HostDesc& host) {
  HostSample sample{};
  copyShown(host.name, sample.name, sizeof sample.name);
  sample.address = host.addr.sin_addr;
  const MutexLock lock(host.stepLock);
  sample.state = host.state;
  sample.downSince = host.downSince;
  sample.metrics = host.metrics;
  return sample;
}

// Bytes of the UTF-8 sequence that starts text, or 0 when none does.
std::size_t utf8Length(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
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
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  out += text;
}

// Nanoseconds as seconds, to the nanosecond.
void appendSeconds(std::string& out, std::uint64_t ns) {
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
  out += dottedAddress(host.address);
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

std::string dottedAddress(ULONG address) {
  std::array<unsigned char, 4> bytes{};
  std::memcpy(bytes.data(), &address, bytes.size());  // network byte order
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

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

void writeMetricsPage(std::string& out, const HostDescList& hosts, const MonitorFacts& facts) {
  std::vector<HostSample> samples;
  const ULONG count = hosts.count();
  samples.reserve(count);
  for (ULONG i = 0; i < count; ++i) samples.push_back(sampleOf(*hosts.at(i)));

  appendHeader(out, "karvo_host_up", "gauge",
               "Whether the host answers (1) or is counted as gone (0); absent while unseen.");
  for (const HostSample& host : samples) {
    if (host.state == HostDesc::kUnseen) continue;
    appendHostValue(out, "karvo_host_up", host, host.state == HostDesc::kUp ? 1 : 0);
  }
  appendHeader(out, "karvo_requests_total", "counter", "Echo requests sent to the host.");
  for (const HostSample& host : samples) {
    appendHostValue(out, "karvo_requests_total", host, host.metrics.requests);
  }
  appendHeader(out, "karvo_replies_total", "counter",
               "Sound echo replies of the host, at most one per request.");
  for (const HostSample& host : samples) {
    appendHostValue(out, "karvo_replies_total", host, host.metrics.replies);
  }
  appendHeader(out, "karvo_rtt_seconds", "histogram",
               "Round-trip times of the host's sound replies, from the request's send to the "
               "system's receive time.");
  for (const HostSample& host : samples) appendHistogram(out, host);
  appendHeader(out, "karvo_rtt_last_seconds", "gauge",
               "Round-trip time of the host's latest sound reply; absent before the first.");
  for (const HostSample& host : samples) {
    if (host.metrics.replies == 0) continue;
    appendHostLabels(out, "karvo_rtt_last_seconds", host);
    out += "} ";
    appendSeconds(out, host.metrics.lastRttNs);
    out += '\n';
  }
  appendHeader(out, "karvo_host_last_change_timestamp_seconds", "gauge",
               "Unix time of the host's last appear or disappear line.");
  for (const HostSample& host : samples) {
    if (host.metrics.changedAt == 0) continue;
    appendHostValue(out, "karvo_host_last_change_timestamp_seconds", host,
                    static_cast<std::uint64_t>(host.metrics.changedAt));
  }
  appendHeader(out, "karvo_outage_start_timestamp_seconds", "gauge",
               "Unix time the host's current outage began, as its disappear line shows; only "
               "while it is gone.");
  std::uint64_t linesLost = 0;
  for (const HostSample& host : samples) {
    linesLost += host.metrics.linesLost;
    if (host.state != HostDesc::kGone) continue;
    appendHostValue(out, "karvo_outage_start_timestamp_seconds", host,
                    static_cast<std::uint64_t>(host.downSince));
  }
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
  appendUnsigned(out, count);
  out += '\n';
  appendHeader(out, "karvo_log_lines_lost_total", "counter",
               "Event lines of the hosts that could not be written whole to the log.");
  out += "karvo_log_lines_lost_total ";
  appendUnsigned(out, linesLost);
  out += '\n';
}
