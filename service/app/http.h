#pragma once
// The request and reply records that the router, the middlewares and the handlers share.
// They carry no socket: the HTTP server fills a Request, runs the handler chain on it and sends
// what the ResponseWriter gathered, so every stage can be tested without a network.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::app {

// Header list with case-insensitive names, in arrival order.
class Headers {
 public:
  // First value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;  // as sent, any token
  std::string target;  // the request URI as sent
  std::string path;    // the raw (still escaped) path of the target; "/" when empty
  std::string proto = "HTTP/1.1";
  std::string host;  // the Host header
  bool tls = false;
  Headers headers;
  std::string body;
  // The body was longer than the server's cap; body holds only its first part.
  bool body_too_large = false;
  // Set by the middlewares.
  std::string remote_addr;  // "ip:port" as the connection gave it, until the real-address stage
  std::string request_id;
};

class ResponseWriter {
 public:
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  // The first status written wins; later calls are ignored.
  void WriteHeader(int status);
  // Appends body bytes; writes status 200 first when no status was written yet.
  void Write(std::string_view bytes);

  int status() const { return status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  size_t bytes_written() const { return body_.size(); }

  // Drops everything gathered so far (used when a handler failed half-way).
  void Reset();
  // Asks the server to close the connection without sending anything.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  Headers headers_;
  std::string body_;
  int status_ = 0;
  bool aborted_ = false;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;

}  // namespace vk::app
