// The metrics endpoint as its users meet it: a real Prometheus server scrapes
// the real karvo inside a private network while nftables silences one host,
// and its query API must show that host down and the others up with their
// round trips counting; promtool accepts the page as it is served.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "gtest/gtest.h"
#include "karvo_process.h"
#include "monitor_network.h"

namespace {

using testing_support::ChildProcess;

// Fixed ports do not clash with the machine's own services, because each scenario enters a private
// network first. The port-in-use test spells 9464 out in the message it expects, so the two must
// change together.
constexpr int kKarvoPort = 9464;
constexpr int kPrometheusPort = 9090;
// Absolute paths, because Program starts its program with execv, which does not search PATH.
const char* const kPrometheus = "/usr/bin/prometheus";
const char* const kPromtool = "/usr/bin/promtool";

// The body of GET path from 127.0.0.1:port, or "" when there is none.
std::string httpGet(int port, const std::string& path) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, and that
  // end of file is what ends the read loop below.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    for (int reads = 0; reads < 10000; ++reads) {
      pollfd ready{s, POLLIN, 0};
      // Three seconds of silence end the read, so a server that accepts but does not answer cannot
      // hang the test; what has arrived by then is still used.
      if (::poll(&ready, 1, 3000) != 1) break;
      char buffer[8192];
      const ssize_t got = ::read(s, buffer, sizeof buffer);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(s);
  // The blank line ends the headers, and its four characters are skipped. The status line is not
  // looked at, so an error page's body comes back like any other.
  const std::size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// A program started in dir with its output in dir/<name>.out; ended with
// SIGTERM (then SIGKILL) when the object goes.
class Program {
 public:
  Program(const std::string& dir, const char* name, const std::vector<std::string>& args) {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open((dir + "/" + name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Both streams share one open file and so one offset: their texts follow each other instead
      // of overwriting.
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 100 rounds of 50 ms give the program about 5 s to shut down before it is killed.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

 private:
  pid_t pid_ = -1;
};

// The value of the series of `host` in a query answer of the HTTP API, or
// "" when it has none. Labels come sorted: host, then instance and job.
std::string valueFor(const std::string& answer, const std::string& host) {
  const std::regex series("\"host\":\"" + std::regex_replace(host, std::regex("\\."), "\\.") +
                          "\"[^}]*\\},\"value\":\\[[0-9.e+]+,\"([^\"]+)\"\\]");
  std::smatch match;
  return std::regex_search(answer, match, series) ? match[1].str() : "";
}

// The expression goes into the URL as it is, so it must need no percent encoding; the bare metric
// names used here do not.
std::string query(const std::string& expression) {
  return httpGet(kPrometheusPort, "/api/v1/query?query=" + expression);
}

// Unlike e2e::eventually, this makes no last check at the deadline. The callers below ignore the
// result and use what done() left in the variables it captures.
bool polled(const std::function<bool()>& done, int limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// Hosts 127.0.0.1 and .3 answer, .2 is silenced; interval 1, timeout 2.
// What the scrapes showed goes to dir/seen, one "name value" a line.
int scrapedWhileOneHostFails(const std::string& dir) {
  if (!e2e::applyNftRules(std::string(e2e::kNftTables) + e2e::silenceRule("127.0.0.2"))) return 20;
  e2e::MonitorProcess monitor(dir, {"-m", std::to_string(kKarvoPort), "1", "2"});
  e2e::writeFile(dir + "/prometheus.yml",
                 "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                 "scrape_configs:\n  - job_name: karvo\n    static_configs:\n"
                 "      - targets: ['127.0.0.1:" +
                     std::to_string(kKarvoPort) + "']\n");
  std::ofstream seen(dir + "/seen");
  {
    // The inner scope ends Prometheus before the page is fetched and karvo is told to finish.
    const Program prometheus(dir, "prometheus",
                             {kPrometheus, "--config.file=" + dir + "/prometheus.yml",
                              "--storage.tsdb.path=" + dir + "/data",
                              "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)});
    std::string up;
    polled(
        [&] {
          up = query("karvo_host_up");
          // A series that is not there yet gives "", which equals neither value, so the wait goes
          // on until all three hosts have been scraped.
          return valueFor(up, "127.0.0.2") == "0" && valueFor(up, "127.0.0.1") == "1" &&
                 valueFor(up, "127.0.0.3") == "1";
        },
        30000);
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
      seen << "up " << host << ' ' << valueFor(up, host) << '\n';
    }
    const std::string first = valueFor(query("karvo_rtt_seconds_count"), "127.0.0.1");
    std::string later;
    polled(
        [&] {
          later = valueFor(query("karvo_rtt_seconds_count"), "127.0.0.1");
          // The empty checks come first because std::stod throws on an empty string. If the first
          // query had no value, this stays false for the full 10 s and the count line lacks a
          // number, which the test reports.
          return !first.empty() && !later.empty() && std::stod(later) > std::stod(first);
        },
        10000);
    seen << "count " << first << ' ' << later << '\n';
  }
  // Fetched while karvo still runs, since the endpoint goes away with it.
  e2e::writeFile(dir + "/page", httpGet(kKarvoPort, "/metrics"));
  const std::string check =
      std::string(kPromtool) + " check metrics < " + dir + "/page > " + dir + "/promtool.out 2>&1";
  // std::system returns a wait status, not the bare exit code: 0 means that promtool accepted the
  // page, while its exit code 1 would show as 256.
  seen << "promtool " << std::system(check.c_str()) << '\n';
  return e2e::finishRun(dir, monitor, 8000);
}

// Runs in a process of its own, so the network it enters is not the test runner's. The codes 10
// and 20 tell a setup that failed from a run that went wrong.
KARVO_CHILD(metricsScenario) {
  if (args.size() != 1 || !e2e::enterPrivateNetwork()) return 10;
  return scrapedWhileOneHostFails(args[0]);
}

TEST(MetricsEndpoint, PrometheusSeesTheSilencedHostDownAndTheOthersUpWithGrowingCounts) {
  const std::string why = e2e::privateNetworkUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (access(kPrometheus, X_OK) != 0 || access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus): the scrape is "
                    "not tried";
  }
  e2e::TempDir folder;
  std::filesystem::copy_file(e2e::karvoBinary(), folder.file("karvo"));
  e2e::writeFile(folder.file("karvo.ini"), "127.0.0.1\n127.0.0.2\n127.0.0.3\n");
  ChildProcess child = ChildProcess::spawn("metricsScenario", {folder.path()});
  // The limit leaves room for the scenario's own waits: 30 s for the up values, 10 s for the
  // counts and about 5 s to stop Prometheus.
  ASSERT_EQ(child.wait(90000), 0) << e2e::readFile(folder.file("karvo.err"));

  const std::string seen = e2e::readFile(folder.file("seen"));
  // The newline is part of the search, so the value must be exactly 1; a host without a value
  // leaves nothing before the newline and fails too.
  EXPECT_NE(seen.find("up 127.0.0.1 1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("up 127.0.0.2 0\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("up 127.0.0.3 1\n"), std::string::npos) << seen;
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(seen, counts, std::regex("count ([0-9]+) ([0-9]+)\n")))
      << seen << e2e::readFile(folder.file("prometheus.out")).substr(0, 2000);
  // The scenario writes its line even when the count did not grow in time, so "count 7 7" gets
  // this far and fails here.
  EXPECT_GT(std::stoi(counts[2]), std::stoi(counts[1]));
  EXPECT_NE(seen.find("promtool 0\n"), std::string::npos)
      << e2e::readFile(folder.file("promtool.out"));
  EXPECT_NE(e2e::readFile(folder.file("result")).find("0 "), std::string::npos)
      << "karvo ended normally";
}

// The round trips counted for `host` on a metrics page, or -1.
long roundTripsOn(const std::string& page, const std::string& host) {
  // The pattern wants the same text as host and as address, so it fits only hosts listed by their
  // address. -1 keeps a missing series apart from a count of 0.
  std::smatch count;
  const std::regex line("karvo_rtt_seconds_count\\{host=\"" + host + "\",address=\"" + host +
                        "\"\\} ([0-9]+)");
  return std::regex_search(page, count, line) ? std::stol(count[1]) : -1;
}

// Hosts 127.0.0.1 and ::1 answer; the page, once both have counted a few
// round trips, goes to dir/page.
KARVO_CHILD(metricsOfBothFamilies) {
  if (args.size() != 1 || !e2e::enterPrivateNetwork()) return 10;
  e2e::MonitorProcess monitor(args[0], {"-m", std::to_string(kKarvoPort), "1", "2"});
  std::string page;
  polled(
      [&] {
        // page keeps the latest answer, so after a timeout the test still gets the last page seen
        // and can show it.
        page = httpGet(kKarvoPort, "/metrics");
        return roundTripsOn(page, "127.0.0.1") >= 3 && roundTripsOn(page, "::1") >= 3;
      },
      15000);
  e2e::writeFile(args[0] + "/page", page);
  return e2e::finishRun(args[0], monitor, 8000);
}

TEST(MetricsEndpoint, AnIpv6HostShowsItsOwnAddressAndItsRealRoundTrips) {
  const std::string why = e2e::privateNetworkUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  e2e::TempDir folder;
  std::filesystem::copy_file(e2e::karvoBinary(), folder.file("karvo"));
  e2e::writeFile(folder.file("karvo.ini"), "127.0.0.1\n::1\n");
  ChildProcess child = ChildProcess::spawn("metricsOfBothFamilies", {folder.path()});
  ASSERT_EQ(child.wait(40000), 0) << e2e::readFile(folder.file("karvo.err"));

  const std::string page = e2e::readFile(folder.file("page"));
  EXPECT_NE(page.find("karvo_host_up{host=\"::1\",address=\"::1\"} 1\n"), std::string::npos)
      << page.substr(0, 3000);
  // Must come before the division below: it rules out a count of 0 and the -1 of a missing series.
  ASSERT_GE(roundTripsOn(page, "::1"), 3) << page.substr(0, 3000);
  // Loopback round trips take microseconds; a clock mixed up between the
  // receive stamp and the send time would show seconds, or nothing.
  std::smatch sum;
  // The exponent signs are allowed because so small a sum may be printed as 4.2e-05.
  ASSERT_TRUE(std::regex_search(
      page, sum,
      std::regex("karvo_rtt_seconds_sum\\{host=\"::1\",address=\"::1\"\\} ([0-9.e+-]+)")));
  // A sum of 0.00015 over 3 round trips gives 0.00005 s, well inside the two bounds.
  const double mean = std::stod(sum[1]) / static_cast<double>(roundTripsOn(page, "::1"));
  EXPECT_GT(mean, 0.0);
  EXPECT_LT(mean, 1.0) << "mean round trip of ::1 in seconds";
  EXPECT_NE(e2e::readFile(folder.file("result")).find("0 "), std::string::npos)
      << "karvo ended normally";
}

// A port that is taken ends the start with exit code 2 and a message,
// before the log gets anything.
KARVO_CHILD(metricsPortTaken) {
  if (args.size() != 1 || !e2e::enterPrivateNetwork()) return 10;
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kKarvoPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening matters as well as binding: on Linux a listening socket refuses a second bind even
  // to one that sets SO_REUSEADDR. The socket stays open until this process ends, so the port is
  // taken for karvo's whole start.
  if (::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(taken, 1) != 0)
    return 20;
  e2e::MonitorProcess monitor(args[0], {"-m", std::to_string(kKarvoPort), "1", "2"});
  return e2e::finishRun(args[0], monitor, 8000);
}

TEST(MetricsEndpoint, APortInUseEndsTheStartWithExitCode2AndNothingLogged) {
  const std::string why = e2e::privateNetworkUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  e2e::TempDir folder;
  std::filesystem::copy_file(e2e::karvoBinary(), folder.file("karvo"));
  e2e::writeFile(folder.file("karvo.ini"), "127.0.0.1\n");
  ChildProcess child = ChildProcess::spawn("metricsPortTaken", {folder.path()});
  // 0 here says only that the scenario ran through; karvo's own exit code is read from the result
  // file next.
  ASSERT_EQ(child.wait(30000), 0);
  EXPECT_EQ(e2e::readFile(folder.file("result")).substr(0, 2), "2 ");
  EXPECT_NE(e2e::readFile(folder.file("karvo.err"))
                .find("karvo: can't serve metrics on 127.0.0.1:9464: Address already in use\n"),
            std::string::npos)
      << e2e::readFile(folder.file("karvo.err"));
  // A log that was never created and one that was created but left empty both pass.
  EXPECT_FALSE(std::filesystem::exists(folder.file("karvo.log")) &&
               !e2e::readFile(folder.file("karvo.log")).empty());
}

}  // namespace
