/*
 * Builds the service at start-up: loads configuration, registers the queue type names, builds the
 * router with its middlewares and server options, and stores config and router in the container.
 * It then connects to the broker, or to an in-process one, and stores the producer. SetRoutes
 * binds the two enqueue routes to one Handler, which looks that producer up on each request.
 */
#include "app/app.h"

#include <unistd.h>

#include "app/handlers.h"
#include "app/middleware.h"
#include "app/response.h"
#include "log/std_logger.h"
#include "queue/broker/address.h"
#include "queue/broker/fake_broker.h"
#include "queue/broker/producer.h"
#include "queue/broker/rabbitmq.h"
#include "queue/encoding/encode.h"

namespace vk::app {

App::App(AppContainer& container, AppOptions options)
    : c_(container), options_(std::move(options)) {}

App::~App() = default;

// AccessLog prints r.request_id and r.remote_addr, which RequestID and RealIP fill, so those two
// are installed ahead of it.
void SetDefaultMiddlewares(Mux& mux, log::StdLogger& access_log, bool colour) {
  mux.Use(RequestID());
  mux.Use(RealIP());
  mux.Use(AccessLog(access_log, colour));
  mux.Use(Recoverer());
  mux.NotFound(NotFound);
}

namespace {
ServerOptions ServerOptionsFrom(const config::Config& cfg) {
  ServerOptions opts;
  // A cap of zero or less keeps the ServerOptions default.
  if (cfg.App.MaxBodyBytes > 0)
    opts.max_body_bytes = static_cast<size_t>(cfg.App.MaxBodyBytes);
  return opts;
}

log::StdLogger& AccessLogger() {
  // Function-local static: AccessLog keeps a reference to this logger, so the logger must outlive
  // every router built with it.
  static log::StdLogger logger(STDOUT_FILENO, log::StdLogger::kDateTime);
  return logger;
}
}  // namespace

void App::SetHttpDependencies() {
  auto cfg = std::make_shared<config::Config>();
  cfg->LoadConfig(options_.config_dir);
  queue::SetRegisteredNames(cfg->Queue.ArchiveDataTypeName, cfg->Queue.RetrieveDataTypeName);

  auto mux = std::make_shared<Mux>();
  SetDefaultMiddlewares(*mux, AccessLogger(), StdoutIsCharDevice());
  mux->SetServerOptions(ServerOptionsFrom(*cfg));

  SetDependency("config", cfg);
  SetDependency("router", mux);
  ConnectBroker(*cfg);
}

void App::ConnectBroker(const config::Config& cfg) {
  const auto& mq = cfg.RabbitMQ;
  std::string user = mq.Username, password = mq.Password;
  bool mock = mq.IsMock;
  if (options_.embedded_broker) {
    // The in-process broker checks no credentials; placeholders keep the address well formed.
    if (user.empty())
      user = "guest";
    if (password.empty())
      password = "guest";
    // embedded_ keeps the in-process broker alive for the App's lifetime; a start error ends the
    // process.
    std::string err = queue::FakeBroker::Start(
        queue::AmqpAddressFor(mq.Host, static_cast<int>(mq.Port), user, password), &embedded_);
    if (!err.empty())
      log::Std().Fatalf("embedded broker: %s", err);
    mock = true;
  }
  // duration_cast truncates any part below a millisecond.
  auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(mq.ReconnectInterval);
  auto rabbit =
      queue::RabbitMQConnect(mq.Host, static_cast<int>(mq.Port), user, password, mock, interval);
  auto producer = queue::NewProducer(rabbit);
  SetDependency("rabbitmq_producer", producer);
}

void SetRoutes(App& app) {
  auto router = app.GetRouter();
  auto handler = std::make_shared<Handler>(app);
  router->Post("/enqueue/archive",
               [handler](ResponseWriter& w, Request& r) { handler->EnqueueArchive(w, r); });
  router->Post("/enqueue/retrieve",
               [handler](ResponseWriter& w, Request& r) { handler->EnqueueRetrieve(w, r); });
}

}  // namespace vk::app
