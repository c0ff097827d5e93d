/*
 * Matches each request by exact path and then by method against a two-level map, falling back to
 * the 405 or 404 handler, and wraps that dispatch in the middleware chain. Middlewares must be
 * installed before any route, and the chain is composed once, on the first request, and reused
 * afterwards.
 */
#include "app/router.h"

#include <array>
#include <stdexcept>

namespace vk::app {

// The comparison is case-sensitive, so "get" is not a standard method.
bool IsStandardMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};
  for (auto m : kMethods) {
    if (m == method)
      return true;
  }
  return false;
}

Mux::Mux()
    : not_found_([](ResponseWriter& w, Request&) { w.WriteHeader(404); }),
      method_not_allowed_([](ResponseWriter& w, Request&) { w.WriteHeader(405); }) {}

void Mux::Use(Middleware mw) {
  if (!routes_.empty()) {
    throw std::logic_error("all middlewares must be defined before routes on a mux");
  }
  middlewares_.push_back(std::move(mw));
}

void Mux::Method(const std::string& method, const std::string& path, HandlerFunc h) {
  routes_[path][method] = std::move(h);
}

void Mux::NotFound(HandlerFunc h) {
  not_found_ = std::move(h);
}
void Mux::MethodNotAllowed(HandlerFunc h) {
  method_not_allowed_ = std::move(h);
}

const HandlerFunc* Mux::Find(const Request& r, bool* path_known) const {
  *path_known = false;
  // A nonstandard method returns null with path_known still false, so Route checks the method
  // again to tell it apart from an unknown path.
  if (!IsStandardMethod(r.method))
    return nullptr;
  auto p = routes_.find(r.path);
  if (p == routes_.end())
    return nullptr;
  *path_known = true;
  auto m = p->second.find(r.method);
  return m == p->second.end() ? nullptr : &m->second;
}

bool Mux::HasRoute(const Request& r) const {
  bool path_known;
  return Find(r, &path_known) != nullptr;
}

void Mux::Route(ResponseWriter& w, Request& r) {
  bool path_known;
  if (const HandlerFunc* h = Find(r, &path_known)) {
    (*h)(w, r);
  } else if (path_known || !IsStandardMethod(r.method)) {
    method_not_allowed_(w, r);
  } else {
    not_found_(w, r);
  }
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) {
  // The chain is built once, at the first request, when every route is registered.
  std::call_once(chain_once_, [this] {
    HandlerFunc h = [this](ResponseWriter& w2, Request& r2) { Route(w2, r2); };
    // Wrapping from the last middleware inward leaves the first installed outermost: with [A, B]
    // the chain is A(B(Route)), so A runs first.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    chain_ = std::move(h);
  });
  chain_(w, r);
}

}  // namespace vk::app
