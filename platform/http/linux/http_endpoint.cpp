// The HTTP endpoint on libevent: its listener, buffered sockets and timers
// on one event loop in one thread. The request itself is small (a request
// line and headers, no body), so it is read here whole and answered at once,
// one request per connection.
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

struct Connection;

}  // namespace

struct HttpServer {
  using Page = HttpEndpoint::Page;
  static constexpr int kMostConnections = HttpEndpoint::kMostConnections;
  int listenFd = -1;
  int wakeFd = -1;
  event_base* base = nullptr;
  evconnlistener* listener = nullptr;
  event* wake = nullptr;
  event* resume = nullptr;  // accepting again after a failed accept
  pthread_t thread{};
  bool running = false;
  std::string path;
  std::string contentType;
  Page page = nullptr;
  void* context = nullptr;
  std::array<Connection*, kMostConnections> connections{};
  int open = 0;
  bool accepting = true;

  ~HttpServer();
};

namespace {

struct Connection {
  HttpServer* server = nullptr;
  bufferevent* socket = nullptr;
  event* deadline = nullptr;
  std::size_t slot = 0;
  std::unique_ptr<HttpEndpoint::PageSource> page;  // the rest of the page to send
  std::string chunk;
};

void closeConnection(Connection* connection) {
  HttpServer& server = *connection->server;
  if (connection->deadline != nullptr) event_free(connection->deadline);
  if (connection->socket != nullptr) bufferevent_free(connection->socket);  // closes the socket
  server.connections[connection->slot] = nullptr;
  delete connection;
  --server.open;
  // A full endpoint stops accepting, which leaves further clients in the
  // listen queue rather than in the program; room lets them in again.
  if (!server.accepting && server.open < HttpServer::kMostConnections) {
    evconnlistener_enable(server.listener);
    server.accepting = true;
  }
}

void onEvent(bufferevent* /*socket*/, short /*events*/, void* arg) {
  // End of input, an error or a time-out: nothing more will come.
  closeConnection(static_cast<Connection*>(arg));
}

void onDeadline(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  closeConnection(static_cast<Connection*>(arg));
}

// Tops up what waits to be sent with the next pieces of the page; once the
// page is complete, the connection closes when all of it is sent. A page
// that cannot be made (no memory) ends the connection, which the client
// sees as a cut answer.
void feedPage(Connection& connection) {
  evbuffer* output = bufferevent_get_output(connection.socket);
  while (connection.page && evbuffer_get_length(output) < kPageBacklogBytes) {
    connection.chunk.clear();
    bool more = false;
    try {
      more = connection.page->next(connection.chunk);
    } catch (...) {
      closeConnection(&connection);
      return;
    }
    evbuffer_add(output, connection.chunk.data(), connection.chunk.size());
    if (!more) connection.page.reset();
  }
  // Called again when the waiting bytes drop to the mark: half the backlog
  // while the page goes on, none once it is complete.
  bufferevent_setwatermark(connection.socket, EV_WRITE,
                           connection.page ? kPageBacklogBytes / 2 : 0, 0);
}

void onWritable(bufferevent* /*socket*/, void* arg) {
  auto* connection = static_cast<Connection*>(arg);
  if (!connection->page) {
    // The whole answer reached the system: the connection has done its job.
    closeConnection(connection);
    return;
  }
  feedPage(*connection);
}

void startAnswer(Connection& connection, const char* status, const char* extraHeaders,
                 const char* contentType) {
  bufferevent_disable(connection.socket, EV_READ);
  evbuffer_add_printf(bufferevent_get_output(connection.socket),
                      "HTTP/1.1 %s\r\nContent-Type: %s\r\n%sConnection: close\r\n\r\n",
                      status, contentType, extraHeaders);
  bufferevent_setcb(connection.socket, nullptr, onWritable, onEvent, &connection);
  bufferevent_enable(connection.socket, EV_WRITE);
}

void answer(Connection& connection, const char* status, const char* extraHeaders,
            std::string_view body, bool withBody) {
  constexpr const char* kText = "text/plain; charset=utf-8";
  char length[48];
  std::snprintf(length, sizeof length, "Content-Length: %zu\r\n", body.size());
  startAnswer(connection, status, (std::string(length) + extraHeaders).c_str(), kText);
  if (withBody) evbuffer_add(bufferevent_get_output(connection.socket), body.data(), body.size());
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

void respond(Connection& connection, std::string_view requestLine) {
  HttpServer& server = *connection.server;
  std::string_view method;
  std::string_view target;
  if (!splitRequestLine(requestLine, method, target)) {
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
  startAnswer(connection, "200 OK", "", server.contentType.c_str());
  feedPage(connection);
}

void onReadable(bufferevent* socket, void* arg) {
  auto* connection = static_cast<Connection*>(arg);
  evbuffer* input = bufferevent_get_input(socket);
  // Answered once the headers are complete; a body is never expected.
  const evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
  const evbuffer_ptr bareEnd = end.pos >= 0 ? end : evbuffer_search(input, "\n\n", 2, nullptr);
  if (bareEnd.pos < 0) {
    if (evbuffer_get_length(input) > kMostRequestBytes) closeConnection(connection);
    return;
  }
  std::size_t length = 0;
  char* line = evbuffer_readln(input, &length, EVBUFFER_EOL_CRLF);
  respond(*connection, line != nullptr ? std::string_view(line, length) : std::string_view());
  std::free(line);
}

void onAccepted(evconnlistener* /*listener*/, evutil_socket_t fd, sockaddr* /*from*/,
                int /*fromLength*/, void* arg) {
  auto& server = *static_cast<HttpServer*>(arg);
  std::size_t slot = 0;
  while (slot < server.connections.size() && server.connections[slot] != nullptr) ++slot;
  if (slot == server.connections.size()) {
    ::close(fd);
    return;
  }
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr) {
    ::close(fd);
    return;
  }
  connection->server = &server;
  connection->slot = slot;
  server.connections[slot] = connection;
  ++server.open;
  connection->socket = bufferevent_socket_new(server.base, fd, BEV_OPT_CLOSE_ON_FREE);
  connection->deadline = evtimer_new(server.base, onDeadline, connection);
  if (connection->socket == nullptr || connection->deadline == nullptr) {
    if (connection->socket == nullptr) ::close(fd);
    closeConnection(connection);
    return;
  }
  // One limit for the whole exchange, from accept: a client that trickles
  // its request byte by byte does not hold a connection for longer.
  const timeval limit{HttpEndpoint::kRequestLimitSeconds, 0};
  evtimer_add(connection->deadline, &limit);
  bufferevent_setcb(connection->socket, onReadable, nullptr, onEvent, connection);
  bufferevent_enable(connection->socket, EV_READ);
  if (server.open >= HttpServer::kMostConnections) {
    evconnlistener_disable(server.listener);
    server.accepting = false;
  }
}

void onResume(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  auto& server = *static_cast<HttpServer*>(arg);
  if (server.open < HttpServer::kMostConnections) {
    evconnlistener_enable(server.listener);
    server.accepting = true;
  }
}

// An accept that fails (no descriptor left, no memory) would fail again at
// once, the listener staying readable: a pause instead of a busy loop.
void onAcceptFailed(evconnlistener* listener, void* arg) {
  auto& server = *static_cast<HttpServer*>(arg);
  evconnlistener_disable(listener);
  server.accepting = false;
  const timeval pause{1, 0};
  evtimer_add(server.resume, &pause);
}

void onWake(evutil_socket_t /*fd*/, short /*events*/, void* arg) {
  event_base_loopbreak(static_cast<event_base*>(arg));
}

void* serve(void* arg) {
  event_base_dispatch(static_cast<HttpServer*>(arg)->base);
  return nullptr;
}

}  // namespace

HttpServer::~HttpServer() {
  for (Connection* connection : connections) {
    if (connection != nullptr) closeConnection(connection);
  }
  if (listener != nullptr) {
    evconnlistener_free(listener);  // closes listenFd
  } else if (listenFd >= 0) {
    ::close(listenFd);
  }
  if (wake != nullptr) event_free(wake);
  if (resume != nullptr) event_free(resume);
  if (wakeFd >= 0) ::close(wakeFd);
  if (base != nullptr) event_base_free(base);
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
  server.path = path;
  server.contentType = contentType;
  server.page = page;
  server.context = context;
  server.base = event_base_new();
  if (server.base == nullptr) return ENOMEM;
  server.listener =
      evconnlistener_new(server.base, onAccepted, &server,
                         LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, -1, server.listenFd);
  if (server.listener == nullptr) return ENOMEM;
  server.resume = evtimer_new(server.base, onResume, &server);
  if (server.resume == nullptr) return ENOMEM;
  evconnlistener_set_error_cb(server.listener, onAcceptFailed);
  server.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server.wakeFd < 0) return errno;
  server.wake = event_new(server.base, server.wakeFd, EV_READ, onWake, server.base);
  if (server.wake == nullptr || event_add(server.wake, nullptr) != 0) return ENOMEM;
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
