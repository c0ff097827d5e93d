/*
 * A string-keyed registry of shared values behind a reader-writer lock: setters lock exclusively,
 * readers share it, and Serve runs whatever router is stored.
 */
#include "app/container.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log/std_logger.h"

namespace vk::app {

void AppContainer::SetDependency(const std::string& key, std::any value) {
  std::unique_lock lock(mu_);
  // A second set under the same key replaces the first.
  dependencies_[key] = std::move(value);
}

std::any AppContainer::GetDependency(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = dependencies_.find(key);
  return it == dependencies_.end() ? std::any() : it->second;
}

void AppContainer::WrongType(const std::string& key) {
  std::fprintf(stderr, "dependency %s holds a value of an unexpected type\n", key.c_str());
  std::abort();
}

void AppContainer::Serve(int64_t port) const {
  auto router = GetRouter();
  if (!router)
    log::Std().Fatalf("Router Dependency is not defined");
  router->Serve(port);
}

}  // namespace vk::app
