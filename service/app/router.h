#pragma once
// Mux: the method-and-path router with its middleware chain.
//
// Routing: a method outside the nine standard ones gets the method-not-allowed handler on any
// path; a standard method on a registered path without a handler for that method also gets it;
// any other path gets the not-found handler. Paths match exactly, case-sensitively, on the raw
// request path. Middlewares wrap the whole router, so they run for every reply.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "app/http.h"
#include "app/server.h"

namespace vk::app {

class Mux {
 public:
  Mux();

  // Installs a middleware; the first installed runs first. Installing one after a route has
  // been registered is a programming error and throws std::logic_error.
  void Use(Middleware mw);
  void Method(const std::string& method, const std::string& path, HandlerFunc h);
  void Post(const std::string& path, HandlerFunc h) { Method("POST", path, std::move(h)); }
  void NotFound(HandlerFunc h);
  void MethodNotAllowed(HandlerFunc h);

  // Runs the middleware chain and the matched handler for one request.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // Whether the request reaches a registered route. Such handlers may block (they wait for the
  // broker), so the server runs them off its I/O threads.
  bool HasRoute(const Request& r) const;

  // Serves HTTP on ":port" until listening fails; then logs the error through the standard
  // logger's fatal form (exit status 1). Never returns.
  // The server limits and threads are those set with SetServerOptions.
  [[noreturn]] void Serve(int64_t port);
  void SetServerOptions(const ServerOptions& options) { server_options_ = options; }

 private:
  void Route(ResponseWriter& w, Request& r);
  const HandlerFunc* Find(const Request& r, bool* path_known) const;

  std::vector<Middleware> middlewares_;
  // path -> method -> handler
  std::map<std::string, std::map<std::string, HandlerFunc>, std::less<>> routes_;
  HandlerFunc not_found_;
  HandlerFunc method_not_allowed_;
  std::once_flag chain_once_;
  HandlerFunc chain_;
  ServerOptions server_options_;
};

bool IsStandardMethod(std::string_view method);

}  // namespace vk::app
