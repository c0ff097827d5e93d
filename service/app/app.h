#pragma once
// App: the service's application object and start-up wiring.
//
// Start-up order (SetHttpDependencies): configuration, router with its middlewares, both stored
// in the container, then the broker connection and the producer. NewProducer blocks until the
// broker has been reached once, so the HTTP port opens only after that.
#include <memory>
#include <string>

#include "app/container.h"
#include "config/config.h"
#include "log/std_logger.h"

namespace vk::queue {
class FakeBroker;
}

namespace vk::app {

struct AppOptions {
  std::string config_dir = config::kDefaultConfigDir;
  // Runs an in-process broker and talks to it in mock mode: nothing to install, messages are
  // kept in memory only.
  bool embedded_broker = false;
};

class App {
 public:
  App(AppContainer& container, AppOptions options);
  ~App();

  void SetHttpDependencies();

  // The container's operations, available on the App directly.
  void SetDependency(const std::string& key, std::any value) {
    c_.SetDependency(key, std::move(value));
  }
  std::any GetDependency(const std::string& key) const { return c_.GetDependency(key); }
  template <class T>
  std::shared_ptr<T> Get(const std::string& key) const {
    return c_.Get<T>(key);
  }
  std::shared_ptr<Mux> GetRouter() const { return c_.GetRouter(); }
  [[noreturn]] void Serve(int64_t port) const { c_.Serve(port); }

 private:
  void ConnectBroker(const config::Config& cfg);

  AppContainer& c_;
  AppOptions options_;
  std::shared_ptr<queue::FakeBroker> embedded_;
};

// Installs request id, real address, access log and failure recovery, then the not-found reply.
// access_log receives the access lines (standard output in the service).
void SetDefaultMiddlewares(Mux& mux, log::StdLogger& access_log, bool colour);

// Registers the two enqueue routes.
void SetRoutes(App& app);

}  // namespace vk::app
