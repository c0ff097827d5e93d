#pragma once
// The HTTP/1.1 server under the Mux: keep-alive, any number of concurrent connections, any method
// token, bounded headers and bodies.
//
// Threads: a few I/O threads run every socket; requests that reach a registered route run on a
// separate pool because their handlers may wait for the broker (up to a second); the 404 and 405
// replies are answered on the I/O threads directly.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vk::app {

class Mux;

struct ServerOptions {
  // Bodies longer than this are not buffered: the request is flagged body_too_large, answered,
  // and the connection closed.
  size_t max_body_bytes = 64u << 20;
  // Request line and headers together; a longer head gets 431 and the connection is closed.
  size_t max_header_bytes = 1u << 20;
  unsigned io_threads = 0;        // 0: one per core
  unsigned handler_threads = 32;  // threads for routed (possibly blocking) handlers
};

class HttpServer {
 public:
  HttpServer(Mux& mux, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds all local interfaces on port and listens. Returns "" or the error text
  // (for example "listen tcp :80: bind: Permission denied").
  std::string Listen(int64_t port);
  // The port actually bound (useful after Listen(0)).
  uint16_t port() const;
  // Serves on the calling thread plus the I/O threads until Stop().
  void Run();
  // Stops accepting and serving; Run returns.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::app
