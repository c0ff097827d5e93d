#pragma once
// AppContainer: the string-keyed registry of shared dependencies. Filled once at start-up,
// before the server listens, and only read afterwards. Keys used by the service:
//   "config"            -> std::shared_ptr<config::Config>
//   "router"            -> std::shared_ptr<Mux>
//   "rabbitmq_producer" -> std::shared_ptr<queue::Producer>
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/router.h"

namespace vk::app {

class AppContainer {
 public:
  void SetDependency(const std::string& key, std::any value);
  // The value stored under key, or an empty std::any.
  std::any GetDependency(const std::string& key) const;

  // The typed value under key: nullptr when absent; a value of another type is a programming
  // error that aborts the process.
  template <class T>
  std::shared_ptr<T> Get(const std::string& key) const {
    std::any v = GetDependency(key);
    if (!v.has_value())
      return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&v))
      return *p;
    WrongType(key);
  }

  std::shared_ptr<Mux> GetRouter() const { return Get<Mux>("router"); }

  // Serves on the stored router; without one logs "Router Dependency is not defined" through
  // the standard logger's fatal form.
  [[noreturn]] void Serve(int64_t port) const;

 private:
  [[noreturn]] static void WrongType(const std::string& key);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::any> dependencies_;
};

}  // namespace vk::app
