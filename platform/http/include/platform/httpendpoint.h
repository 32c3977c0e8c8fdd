// A small HTTP endpoint that serves one page, on a thread of its own: for a
// program that shows its state to a scraper. It answers GET (and HEAD) of
// its one path with the page, any other path with 404 and any other method
// with 405, each on a connection of its own that it then closes. It serves
// at most kMostConnections at once, and ends a connection that has not
// been answered kRequestLimitSeconds after it was accepted.
#pragma once

#include <memory>
#include <string>

namespace platform {

struct HttpServer;  // the endpoint's state, with the library's objects

class HttpEndpoint {
 public:
  static constexpr int kMostConnections = 8;
  static constexpr int kRequestLimitSeconds = 5;

  // Writes the page into body (which comes empty); called on the endpoint's
  // thread, once per request that asks for the page.
  using Page = void (*)(void* context, std::string& body);

  HttpEndpoint();
  // Stops the thread when it runs.
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Listens on the IPv4 address (network byte order) and port (host byte
  // order). Listening needs no privilege after this, so a privileged port
  // may be opened before privileges are given up. 0, or the errno of the
  // failed call (EADDRINUSE when the port is taken).
  int open(unsigned long address, unsigned short port) noexcept;

  // Starts serving on a thread of its own: path is the page's path
  // ("/metrics"), contentType its Content-Type. The calling thread's
  // blocked signals stay blocked on it. 0, or an errno value.
  int start(const char* path, const char* contentType, Page page, void* context) noexcept;

  // Ends the thread and closes every connection and the listening socket;
  // no page is written after it returns. Callable more than once.
  void stop() noexcept;

  // The port listened on (useful after open with port 0), or 0.
  unsigned short port() const noexcept;

 private:
  std::unique_ptr<HttpServer> server_;
};

}  // namespace platform
