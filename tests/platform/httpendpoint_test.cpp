// The HTTP endpoint over real loopback connections: what each request gets,
// the port in use, and the limits on connections and on their time.
#include "platform/httpendpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "named_rows.h"

namespace {

// Already in network byte order, as the endpoint's open and the socket address both take it.
const unsigned long kLoopback = htonl(INADDR_LOOPBACK);

// Counts the pages begun, not the requests received. Atomic because the endpoint calls writePage
// on its own thread while the tests read the count.
std::atomic<int> pagesWritten{0};

// A page of `count` lines "line <n>", handed over a few lines at a time.
class Lines : public platform::HttpEndpoint::PageSource {
 public:
  explicit Lines(int count) : count_(count) {}
  bool next(std::string& chunk) override {
    for (int i = 0; i < 7 && written_ < count_; ++i) {
      chunk += "line " + std::to_string(++written_) + "\n";
    }
    return written_ < count_;
  }

 private:
  int count_;
  int written_ = 0;
};

std::string linesText(int count) {
  std::string text;
  for (int n = 1; n <= count; ++n) text += "line " + std::to_string(n) + "\n";
  return text;
}

// context: the number of lines, as an int.
std::unique_ptr<platform::HttpEndpoint::PageSource> writePage(void* context) {
  ++pagesWritten;
  return std::make_unique<Lines>(*static_cast<const int*>(context));
}

int oneLine = 1;

int connectTo(unsigned short port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Needs no conversion, unlike the port, because kLoopback is in network order already.
  address.sin_addr.s_addr = static_cast<in_addr_t>(kLoopback);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Everything the endpoint sends until it closes, or until limitMs pass
// without a byte; "(open)" is appended when it did not close.
std::string readAnswer(int s, int limitMs) {
  std::string answer;
  // The bound keeps an endless sender from hanging the test: 10000 reads of 4096 bytes are about
  // 40 MB, far more than the longest page here.
  for (int reads = 0; reads < 10000; ++reads) {
    pollfd ready{s, POLLIN, 0};
    // Zero means the time ran out and -1 an error; both are reported as a connection that did not
    // close.
    if (::poll(&ready, 1, limitMs) != 1) return answer + "(open)";
    char buffer[4096];
    const ssize_t got = ::read(s, buffer, sizeof buffer);
    // Zero is an orderly end and a negative value an error such as a reset. Either way the
    // connection is over, and what arrived so far is the answer.
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// Sends one request on a new connection and returns the whole answer. The texts in parentheses
// match no status line, so a failed connection shows up in the caller's comparison.
std::string ask(unsigned short port, const std::string& request) {
  const int s = connectTo(port);
  if (s < 0) return "(no connection)";
  if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(s);
    return "(not sent)";
  }
  std::string answer = readAnswer(s, 3000);
  ::close(s);
  return answer;
}

class Endpoint : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs do not collide; port() tells which one
    // it was, and start follows once the socket is open.
    ASSERT_EQ(endpoint_.open(kLoopback, 0), 0);
    port_ = endpoint_.port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(endpoint_.start("/metrics", "text/plain; version=0.0.4", writePage, &oneLine), 0);
  }
  platform::HttpEndpoint endpoint_;
  unsigned short port_ = 0;
};

using testing_support::PrintTo;

// One request and what it must get: the status line without its line end, and whether the page
// follows the headers.
struct Exchange {
  const char* name;
  const char* request;
  const char* statusLine;
  bool withPage;
};

class EndpointAnswers : public Endpoint, public testing::WithParamInterface<Exchange> {};

TEST_P(EndpointAnswers, EachRequestWithItsStatusAndThePageOnlyToGet) {
  const Exchange& row = GetParam();
  const std::string answer = ask(port_, row.request);
  // If there is no line end, find gives npos and the whole answer is compared, so an empty or
  // "(open)" answer fails here.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.statusLine) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  const bool pageSent = answer.size() >= 7 && answer.substr(answer.size() - 7) == "line 1\n";
  EXPECT_EQ(pageSent, row.withPage) << answer;
  if (row.withPage) {
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
  }
}

// The rows pin down the path match: a query after the path is ignored, while "/metricsx" shows
// that a common beginning is not enough. HTTP/1.0 is accepted but answered as 1.1, and 2.0 is a
// bad request.
INSTANTIATE_TEST_SUITE_P(
    Requests, EndpointAnswers,
    testing::Values(
        Exchange{"GetOfThePage", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
                 true},
        Exchange{"GetWithAQuery", "GET /metrics?debug=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
        Exchange{"GetWithBareLineEnds", "GET /metrics HTTP/1.1\n\n", "HTTP/1.1 200 OK", true},
        Exchange{"HeadOfThePage", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
        Exchange{"OtherPath", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
        Exchange{"Root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
        Exchange{"PostOfThePage", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                 "HTTP/1.1 405 Method Not Allowed", false},
        Exchange{"DeleteOfThePage", "DELETE /metrics HTTP/1.1\r\n\r\n",
                 "HTTP/1.1 405 Method Not Allowed", false},
        Exchange{"NoRequestLine", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
        Exchange{"NotHttp1", "GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request", false}),
    [](const testing::TestParamInfo<Exchange>& row) { return std::string(row.param.name); });

TEST_F(Endpoint, NamesTheMethodsItAllows) {
  const std::string answer = ask(port_, "PUT /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(answer.find("Allow: GET, HEAD\r\n"), std::string::npos) << answer;
}

// A page far longer than what waits to be sent at once arrives whole and in
// order, ended by the end of the connection.
TEST(EndpointPage, ALongPageArrivesWholeInItsPieces) {
  platform::HttpEndpoint endpoint;
  ASSERT_EQ(endpoint.open(kLoopback, 0), 0);
  // At seven lines a piece this takes 7143 calls of next() and makes a body of 538894 bytes.
  int lines = 50000;
  ASSERT_EQ(endpoint.start("/metrics", "text/plain", writePage, &lines), 0);
  const std::string answer = ask(endpoint.port(), "GET /metrics HTTP/1.1\r\n\r\n");
  const std::size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << answer.substr(0, 200);
  // Compared inside EXPECT_TRUE, so that a failure does not print half a megabyte twice. The 4
  // skips the empty line that ends the headers.
  EXPECT_TRUE(answer.substr(body + 4) == linesText(lines)) << "the page arrived otherwise";
}

TEST_F(Endpoint, APortInUseIsRefusedWithItsError) {
  platform::HttpEndpoint second;
  EXPECT_EQ(second.open(kLoopback, port_), EADDRINUSE);
}

TEST_F(Endpoint, ARequestWithoutEndIsClosedUnansweredOnceItGrowsTooLong) {
  const int s = connectTo(port_);
  ASSERT_GE(s, 0);
  // The header line has no end and no empty line follows, so the request can never be complete,
  // however long the endpoint waits.
  const std::string line = "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a');
  ASSERT_EQ(::write(s, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // An empty answer means closed without a byte; a connection left open would read "(open)".
  EXPECT_EQ(readAnswer(s, 3000), "");
  ::close(s);
}

// Clients that never finish their request hold every connection: the next
// waits in the listen queue, unanswered, until the time limit ends theirs.
TEST_F(Endpoint, FullEndpointLetsTheNextWaitUntilTheTimeLimitEndsTheIdleOnes) {
  std::vector<int> idle;
  for (int i = 0; i < platform::HttpEndpoint::kMostConnections; ++i) {
    const int s = connectTo(port_);
    ASSERT_GE(s, 0);
    // The beginning of a valid request, so the endpoint has to keep waiting for the rest.
    ASSERT_EQ(::write(s, "GET /met", 8), 8);
    idle.push_back(s);
  }
  const int pagesBefore = pagesWritten.load();
  // The system completes the connection for the listen queue before the endpoint accepts it, so
  // connecting and writing succeed although nobody serves it yet.
  const int next = connectTo(port_);
  ASSERT_GE(next, 0) << "the listen queue takes it";
  const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(next, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(readAnswer(next, 1000), "(open)") << "not served while the endpoint is full";
  EXPECT_EQ(pagesWritten.load(), pagesBefore);
  // Three seconds more than the limit itself, as a margin for a slow machine.
  const int limitMs = platform::HttpEndpoint::kRequestLimitSeconds * 1000 + 3000;
  for (const int s : idle) {
    EXPECT_EQ(readAnswer(s, limitMs), "") << "closed at the time limit, unanswered";
    ::close(s);
  }
  // The request sent earlier was kept in the socket, so it is answered as soon as a place is free,
  // without being sent again.
  const std::string answer = readAnswer(next, 3000);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  ::close(next);
}

TEST(EndpointStop, EndsOpenConnectionsAndCanBeRepeated) {
  platform::HttpEndpoint endpoint;
  ASSERT_EQ(endpoint.open(kLoopback, 0), 0);
  ASSERT_EQ(endpoint.start("/metrics", "text/plain", writePage, &oneLine), 0);
  // Sends no request and is still open when stop() is called.
  const int s = connectTo(endpoint.port());
  ASSERT_GE(s, 0);
  // Served once, so the connection surely reached the endpoint's thread.
  EXPECT_EQ(ask(endpoint.port(), "GET /metrics HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  endpoint.stop();
  EXPECT_EQ(readAnswer(s, 3000), "");
  // The second stop finds everything closed already and must do no harm; the port stays 0
  // afterwards.
  endpoint.stop();
  EXPECT_EQ(endpoint.port(), 0);
  ::close(s);
}

}  // namespace
