// An impaired path for the hostile-network benchmark, and a line stamper.
//
//   hostile_relay relay HOSTS_NETNS OUTAGES_FILE [option=value ...]
//     Run inside the monitors' network namespace. Opens the TUN device
//     "hmon" there, then "hhost" in the namespace at the path HOSTS_NETNS,
//     prints "ready" and relays IPv4 packets between the two until SIGTERM
//     or SIGINT. Packets towards the hosts (the echo requests) meet seeded
//     random loss (independent, or in bursts), delay, jitter, reordering
//     and duplication. Outages drop everything to and from a host, both
//     ways; their schedule goes to OUTAGES_FILE as "address start_ms
//     end_ms" lines, times in Unix milliseconds.
//     Options: seed, loss (0..1), burst (mean length of a loss burst; 1:
//     independent losses), delay_ms, jitter_ms (extra delay, uniform from 0),
//     reorder (share of requests held back), reorder_ms, dup (share sent
//     twice), outage_hosts (how many of the hosts, from 10.77.1.1, have
//     outages), outage_s, gap_min_s, gap_max_s, first_s (earliest start),
//     run_s (no outage starts later than run_s - outage_s).
//
//   hostile_relay stamp
//     Copies standard input to standard output, each line preceded by the
//     Unix time in milliseconds at which it was read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Packet = std::vector<unsigned char>;

std::int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int openTun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Settings {
  std::uint64_t seed = 1;
  double loss = 0;
  double burst = 1;
  int delayMs = 0;
  int jitterMs = 0;
  double reorder = 0;
  int reorderMs = 600;
  double dup = 0;
  int outageHosts = 0;
  int outageS = 30;
  int gapMinS = 40;
  int gapMaxS = 90;
  int firstS = 10;
  int runS = 300;
};

bool readSetting(const std::string& word, Settings& s) {
  const auto equals = word.find('=');
  if (equals == std::string::npos) return false;
  const std::string key = word.substr(0, equals);
  const std::string value = word.substr(equals + 1);
  const double number = std::strtod(value.c_str(), nullptr);
  const auto whole = static_cast<int>(number);
  if (key == "seed")
    s.seed = std::strtoull(value.c_str(), nullptr, 10);
  else if (key == "loss")
    s.loss = number;
  else if (key == "burst")
    s.burst = number < 1 ? 1 : number;
  else if (key == "delay_ms")
    s.delayMs = whole;
  else if (key == "jitter_ms")
    s.jitterMs = whole;
  else if (key == "reorder")
    s.reorder = number;
  else if (key == "reorder_ms")
    s.reorderMs = whole;
  else if (key == "dup")
    s.dup = number;
  else if (key == "outage_hosts")
    s.outageHosts = whole;
  else if (key == "outage_s")
    s.outageS = whole;
  else if (key == "gap_min_s")
    s.gapMinS = whole;
  else if (key == "gap_max_s")
    s.gapMaxS = whole;
  else if (key == "first_s")
    s.firstS = whole;
  else if (key == "run_s")
    s.runS = whole;
  else
    return false;
  return true;
}

// The watched hosts are 10.77.1.1 ... 10.77.1.254; 0 for other addresses.
int hostOf(std::uint32_t address) {
  const std::uint32_t host = ntohl(address);
  return (host >> 8) == 0x0A4D01u ? static_cast<int>(host & 0xFFu) : 0;
}

struct Outage {
  std::int64_t startMs;  // steady clock
  std::int64_t endMs;
};

class Impairment {
 public:
  explicit Impairment(const Settings& s) : s_(s), random_(s.seed) {
    // A two-state chain whose bad state loses everything: in the long run
    // a share `loss` of requests is lost, in bursts of mean length `burst`.
    leaveBad_ = 1.0 / s.burst;
    enterBad_ = s.loss >= 1 ? 1.0 : s.loss * leaveBad_ / (1.0 - s.loss);
  }

  // The delays (ms) after which copies of a request go on; none: lost.
  std::vector<int> delaysFor() {
    bad_ = bad_ ? uniform() >= leaveBad_ : uniform() < enterBad_;
    if (bad_) return {};
    int delay = s_.delayMs + (s_.jitterMs > 0 ? static_cast<int>(uniform() * s_.jitterMs) : 0);
    if (uniform() < s_.reorder) delay += s_.reorderMs;
    std::vector<int> delays{delay};
    if (uniform() < s_.dup) delays.push_back(delay + 1 + static_cast<int>(uniform() * 50));
    return delays;
  }

  // Outages of hosts 1 .. outage_hosts, from startMs (steady clock).
  std::map<int, std::vector<Outage>> schedule(std::int64_t startMs) {
    std::map<int, std::vector<Outage>> outages;
    for (int host = 1; host <= s_.outageHosts; ++host) {
      double at = s_.firstS + uniform() * (s_.gapMaxS - s_.gapMinS);
      while (at + s_.outageS <= s_.runS) {
        const auto begin = startMs + static_cast<std::int64_t>(at * 1000);
        outages[host].push_back({begin, begin + s_.outageS * 1000});
        at += s_.outageS + s_.gapMinS + uniform() * (s_.gapMaxS - s_.gapMinS);
      }
    }
    return outages;
  }

 private:
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(random_); }

  Settings s_;
  std::mt19937_64 random_;
  double enterBad_ = 0;
  double leaveBad_ = 1;
  bool bad_ = false;
};

volatile std::sig_atomic_t stopping = 0;
void onStop(int) { stopping = 1; }

bool inOutage(const std::map<int, std::vector<Outage>>& outages, int host, std::int64_t now) {
  const auto found = outages.find(host);
  if (found == outages.end()) return false;
  for (const Outage& o : found->second) {
    if (now >= o.startMs && now < o.endMs) return true;
  }
  return false;
}

int relay(const char* hostsNetns, const char* outagesFile, const Settings& settings) {
  const int toMonitors = openTun("hmon");
  if (toMonitors < 0) {
    std::perror("hostile_relay: hmon");
    return 1;
  }
  const int netns = ::open(hostsNetns, O_RDONLY | O_CLOEXEC);
  if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) {
    std::perror("hostile_relay: hosts namespace");
    return 1;
  }
  const int toHosts = openTun("hhost");
  if (toHosts < 0) {
    std::perror("hostile_relay: hhost");
    return 1;
  }
  Impairment impairment(settings);
  const std::int64_t startSteady = steadyMs();
  const std::int64_t startUnix = unixMs();
  const auto outages = impairment.schedule(startSteady);
  if (std::FILE* file = std::fopen(outagesFile, "w")) {
    for (const auto& [host, list] : outages) {
      for (const Outage& o : list) {
        std::fprintf(file, "10.77.1.%d %lld %lld\n", host,
                     static_cast<long long>(o.startMs - startSteady + startUnix),
                     static_cast<long long>(o.endMs - startSteady + startUnix));
      }
    }
    std::fclose(file);
  }
  std::signal(SIGTERM, onStop);
  std::signal(SIGINT, onStop);
  std::puts("ready");
  std::fflush(stdout);

  std::multimap<std::int64_t, Packet> held;  // requests due at steady times
  Packet buffer(65536);
  while (stopping == 0) {
    const std::int64_t now = steadyMs();
    while (!held.empty() && held.begin()->first <= now) {
      const Packet& p = held.begin()->second;
      [[maybe_unused]] const ssize_t n = ::write(toHosts, p.data(), p.size());
      held.erase(held.begin());
    }
    const int wait = held.empty() ? 100 : static_cast<int>(held.begin()->first - now);
    pollfd ready[2] = {{toMonitors, POLLIN, 0}, {toHosts, POLLIN, 0}};
    if (::poll(ready, 2, wait < 0 ? 0 : wait) <= 0) continue;
    const std::int64_t arrived = steadyMs();
    if ((ready[0].revents & POLLIN) != 0) {
      const ssize_t got = ::read(toMonitors, buffer.data(), buffer.size());
      if (got >= 20 && (buffer[0] >> 4) == 4) {
        std::uint32_t destination = 0;
        std::memcpy(&destination, buffer.data() + 16, 4);
        const int host = hostOf(destination);
        if (host != 0 && !inOutage(outages, host, arrived)) {
          for (int delay : impairment.delaysFor()) {
            held.emplace(arrived + delay,
                         Packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)));
          }
        }
      }
    }
    if ((ready[1].revents & POLLIN) != 0) {
      const ssize_t got = ::read(toHosts, buffer.data(), buffer.size());
      if (got >= 20 && (buffer[0] >> 4) == 4) {
        std::uint32_t source = 0;
        std::memcpy(&source, buffer.data() + 12, 4);
        const int host = hostOf(source);
        if (host != 0 && !inOutage(outages, host, arrived)) {
          [[maybe_unused]] const ssize_t n =
              ::write(toMonitors, buffer.data(), static_cast<std::size_t>(got));
        }
      }
    }
  }
  return 0;
}

int stamp() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << unixMs() << ' ' << line << '\n' << std::flush;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stamp") return stamp();
  if (mode == "relay" && argc >= 4) {
    Settings settings;
    for (int i = 4; i < argc; ++i) {
      if (!readSetting(argv[i], settings)) {
        std::fprintf(stderr, "hostile_relay: unknown setting %s\n", argv[i]);
        return 2;
      }
    }
    return relay(argv[2], argv[3], settings);
  }
  std::fputs(
      "usage: hostile_relay relay HOSTS_NETNS OUTAGES_FILE [key=value ...]\n"
      "       hostile_relay stamp\n",
      stderr);
  return 2;
}
