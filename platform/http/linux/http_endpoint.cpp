// The HTTP endpoint: one thread that waits in poll on the listening socket,
// its connections and a wake-up descriptor. The request is small (a request
// line and headers, no body), so it is read whole and answered at once, one
// request per connection; the page goes out a piece at a time as the
// socket takes it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/httpendpoint.h"

namespace platform {

namespace {

// A request longer than this (request line and headers) is no scrape.
constexpr std::size_t kMostRequestBytes = 8192;
constexpr int kListenBacklog = 16;
// The page goes out in pieces: more is taken while less than this waits to
// be sent.
constexpr std::size_t kPageBacklogBytes = 16384;
// After an accept that failed for want of descriptors or memory.
constexpr std::uint64_t kAcceptPauseMs = 1000;
// A page that goes out slowly: each send must come within the request's
// limit of the one before, and the whole answer within this of the accept.
constexpr std::uint64_t kLongestAnswerMs = 60000;

std::uint64_t nowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

struct Connection {
  int fd = -1;  // -1: the slot is free
  std::uint64_t acceptedMs = 0;
  std::uint64_t deadlineMs = 0;
  std::string input;   // the request so far
  std::string output;  // the answer's bytes not yet sent, from `sent` on
  std::size_t sent = 0;
  std::unique_ptr<HttpEndpoint::PageSource> page;  // the rest of the page
  std::string chunk;
  bool answering = false;
};

}  // namespace

struct HttpServer {
  static constexpr int kMostConnections = HttpEndpoint::kMostConnections;
  int listenFd = -1;
  int wakeFd = -1;
  pthread_t thread{};
  bool running = false;
  std::string path;
  std::string contentType;
  HttpEndpoint::Page page = nullptr;
  void* context = nullptr;
  std::array<Connection, kMostConnections> connections{};
  int open = 0;
  std::uint64_t acceptPausedUntilMs = 0;

  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
};

namespace {

void closeConnection(HttpServer& server, Connection& connection) {
  // Whatever the client still sent is read first: closing on unread bytes
  // would reset the connection and could cost the client the answer.
  char discard[512];
  for (int i = 0; i < 16 && recv(connection.fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(connection.fd);
  connection = Connection{};
  --server.open;
}

void startAnswer(Connection& connection, const char* status, const char* extraHeaders,
                 const char* contentType) {
  char head[512];
  const int length = std::snprintf(head, sizeof head,
                                   "HTTP/1.1 %s\r\nContent-Type: %s\r\n%sConnection: close\r\n\r\n",
                                   status, contentType, extraHeaders);
  connection.output.assign(head, length > 0 ? static_cast<std::size_t>(length) : 0);
  connection.sent = 0;
  connection.answering = true;
}

void answer(Connection& connection, const char* status, const char* extraHeaders,
            std::string_view body, bool withBody) {
  char headers[128];
  std::snprintf(headers, sizeof headers, "Content-Length: %zu\r\n%s", body.size(), extraHeaders);
  startAnswer(connection, status, headers, "text/plain; charset=utf-8");
  if (withBody) connection.output.append(body);
}

// The request line "METHOD SP TARGET SP HTTP/1.x" split into its parts;
// false when it has another shape.
bool splitRequestLine(std::string_view line, std::string_view& method, std::string_view& target) {
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return false;
  method = line.substr(0, firstSpace);
  target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  return line.substr(secondSpace + 1).starts_with("HTTP/1.");
}

void respond(HttpServer& server, Connection& connection) {
  std::string_view line(connection.input);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view method;
  std::string_view target;
  if (!splitRequestLine(line, method, target)) {
    answer(connection, "400 Bad Request", "", "bad request\n", true);
    return;
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != server.path) {
    answer(connection, "404 Not Found", "", "not found\n", method != "HEAD");
    return;
  }
  if (method != "GET" && method != "HEAD") {
    answer(connection, "405 Method Not Allowed", "Allow: GET, HEAD\r\n", "method not allowed\n",
           true);
    return;
  }
  if (method == "GET") {
    try {
      connection.page = server.page(server.context);
    } catch (...) {
      connection.page.reset();
    }
    if (!connection.page) {
      answer(connection, "503 Service Unavailable", "", "no page\n", true);
      return;
    }
  }
  // No length: the end of the connection ends the page.
  startAnswer(connection, "200 OK", "", server.contentType.c_str());
}

// Reads what the client sent; answers once the headers are complete. False
// when the connection is to close.
bool readRequest(HttpServer& server, Connection& connection) {
  char buffer[4096];
  const ssize_t got = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got == 0) return false;  // gone before its request was complete
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  connection.input.append(buffer, static_cast<std::size_t>(got));
  if (connection.input.find("\r\n\r\n") == std::string::npos &&
      connection.input.find("\n\n") == std::string::npos) {
    return connection.input.size() <= kMostRequestBytes;
  }
  respond(server, connection);
  connection.input = std::string();
  return true;
}

// Sends what the socket takes, topping it up with the page's next pieces.
// False once all is sent (or the client is gone): the connection is to close.
bool writeAnswer(Connection& connection) {
  for (int rounds = 0; rounds < 64; ++rounds) {
    while (connection.page && connection.output.size() - connection.sent < kPageBacklogBytes) {
      connection.chunk.clear();
      bool more = false;
      try {
        more = connection.page->next(connection.chunk);
      } catch (...) {
        return false;  // no memory for the page: the client sees it cut
      }
      connection.output += connection.chunk;
      if (!more) connection.page.reset();
    }
    if (connection.sent == connection.output.size()) return false;
    const ssize_t sent =
        send(connection.fd, connection.output.data() + connection.sent,
             connection.output.size() - connection.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    connection.sent += static_cast<std::size_t>(sent);
    connection.deadlineMs =
        std::min(nowMs() + static_cast<std::uint64_t>(HttpEndpoint::kRequestLimitSeconds) * 1000u,
                 connection.acceptedMs + kLongestAnswerMs);
    if (connection.sent == connection.output.size()) {
      connection.output.clear();
      connection.sent = 0;
    } else if (connection.sent >= kPageBacklogBytes) {
      connection.output.erase(0, connection.sent);
      connection.sent = 0;
    }
  }
  return true;  // more next time the socket takes it
}

void acceptConnections(HttpServer& server, std::uint64_t now) {
  while (server.open < HttpServer::kMostConnections) {
    const int fd = accept4(server.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory, the next accept would fail at once
      // again with the socket still readable: a pause, not a busy loop.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        server.acceptPausedUntilMs = now + kAcceptPauseMs;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    for (Connection& connection : server.connections) {
      if (connection.fd >= 0) continue;
      connection.fd = fd;
      // One limit for the whole request, from accept: a client that
      // trickles its request byte by byte does not hold a connection longer.
      connection.acceptedMs = now;
      connection.deadlineMs =
          now + static_cast<std::uint64_t>(HttpEndpoint::kRequestLimitSeconds) * 1000u;
      ++server.open;
      break;
    }
  }
}

void serveUntilWoken(HttpServer& server) {
  // The wake-up, the listener, then one entry per connection slot.
  std::array<pollfd, 2 + HttpServer::kMostConnections> watched{};
  for (;;) {
    const std::uint64_t now = nowMs();
    std::uint64_t nextMs = UINT64_MAX;
    watched[0] = pollfd{server.wakeFd, POLLIN, 0};
    const bool accepting =
        server.open < HttpServer::kMostConnections && now >= server.acceptPausedUntilMs;
    // A full endpoint leaves further clients in the listen queue.
    watched[1] = pollfd{accepting ? server.listenFd : -1, POLLIN, 0};
    if (now < server.acceptPausedUntilMs) nextMs = server.acceptPausedUntilMs;
    for (std::size_t i = 0; i < server.connections.size(); ++i) {
      const Connection& connection = server.connections[i];
      const auto events = static_cast<short>(connection.answering ? POLLOUT : POLLIN);
      watched[2 + i] = pollfd{connection.fd, events, 0};
      if (connection.fd >= 0 && connection.deadlineMs < nextMs) nextMs = connection.deadlineMs;
    }
    const int waitMs = nextMs == UINT64_MAX ? -1
                       : nextMs <= now
                           ? 0
                           : static_cast<int>(std::min<std::uint64_t>(nextMs - now, 60000));
    if (poll(watched.data(), watched.size(), waitMs) < 0) continue;  // EINTR
    if (watched[0].revents != 0) return;
    const std::uint64_t after = nowMs();
    for (std::size_t i = 0; i < server.connections.size(); ++i) {
      Connection& connection = server.connections[i];
      if (connection.fd < 0) continue;
      bool keep = after < connection.deadlineMs;
      const short revents = watched[2 + i].revents;
      if (keep && revents != 0) {
        keep = connection.answering ? writeAnswer(connection) : readRequest(server, connection);
        // An answer made just now goes out without waiting for the next poll.
        if (keep && connection.answering && (revents & POLLIN) != 0) keep = writeAnswer(connection);
      }
      if (!keep) closeConnection(server, connection);
    }
    if (watched[1].revents != 0) acceptConnections(server, after);
  }
}

void* serve(void* arg) {
  serveUntilWoken(*static_cast<HttpServer*>(arg));
  return nullptr;
}

}  // namespace

HttpServer::~HttpServer() {
  for (Connection& connection : connections) {
    if (connection.fd >= 0) closeConnection(*this, connection);
  }
  if (listenFd >= 0) ::close(listenFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

HttpEndpoint::HttpEndpoint() = default;

HttpEndpoint::~HttpEndpoint() { stop(); }

int HttpEndpoint::open(unsigned long address, unsigned short port) noexcept {
  if (server_) return EBUSY;
  auto server = std::unique_ptr<HttpServer>(new (std::nothrow) HttpServer);
  if (!server) return ENOMEM;
  server->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (server->listenFd < 0) return errno;
  // A restart finds its port free although the last run's connections linger.
  const int one = 1;
  setsockopt(server->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = static_cast<in_addr_t>(address);
  if (::bind(server->listenFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(server->listenFd, kListenBacklog) != 0) {
    return errno;
  }
  server_ = std::move(server);
  return 0;
}

unsigned short HttpEndpoint::port() const noexcept {
  if (!server_) return 0;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(server_->listenFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int HttpEndpoint::start(const char* path, const char* contentType, Page page,
                        void* context) noexcept {
  if (!server_ || server_->running || page == nullptr) return EINVAL;
  HttpServer& server = *server_;
  try {
    server.path = path;
    server.contentType = contentType;
  } catch (...) {
    return ENOMEM;
  }
  server.page = page;
  server.context = context;
  server.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server.wakeFd < 0) return errno;
  if (const int error = pthread_create(&server.thread, nullptr, serve, &server); error != 0) {
    return error;
  }
  server.running = true;
  return 0;
}

void HttpEndpoint::stop() noexcept {
  if (!server_) return;
  if (server_->running) {
    const std::uint64_t one = 1;
    // One post cannot overflow the counter, so the write cannot fail.
    const ssize_t written = write(server_->wakeFd, &one, sizeof one);
    static_cast<void>(written);
    pthread_join(server_->thread, nullptr);
    server_->running = false;
  }
  server_.reset();
}

}  // namespace platform
