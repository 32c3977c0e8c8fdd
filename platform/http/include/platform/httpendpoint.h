// A small HTTP endpoint that serves one page, on a thread of its own: for a
// program that shows its state to a scraper. It answers GET (and HEAD) of
// its one path with the page, any other path with 404 and any other method
// with 405, each on a connection of its own that it then closes. It serves
// at most kMostConnections at once, and ends a connection whose request is
// not complete kRequestLimitSeconds after it was accepted, or whose client
// takes nothing of the answer for as long (a minute at most in all). The page is
// taken piece by piece as the client reads it, so a long page never sits
// whole in memory; its end is the end of the connection.
#pragma once

#include <memory>
#include <string>

namespace platform {

struct HttpServer;  // the endpoint's state, with the library's objects

class HttpEndpoint {
 public:
  static constexpr int kMostConnections = 8;
  static constexpr int kRequestLimitSeconds = 5;

  // One answer's page, in pieces.
  class PageSource {
   public:
    virtual ~PageSource() = default;
    // Appends the next piece to chunk (which comes empty); false once the
    // page is complete, with its last piece, if any, in chunk.
    virtual bool next(std::string& chunk) = 0;
  };

  // Makes the source of one answer's page; called on the endpoint's
  // thread, once per request that asks for the page. Null: 503.
  using Page = std::unique_ptr<PageSource> (*)(void* context);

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
