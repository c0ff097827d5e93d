// vaultkeeper-http: the archive front door. Takes archive and retrieve requests over HTTP and
// publishes each, confirmed, to the broker's work queue.
#include <csignal>

#include <CLI/CLI.hpp>

#include "app/app.h"
#include "log/std_logger.h"

#ifndef VK_VERSION
#define VK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  vk::app::AppOptions options;
  CLI::App cli{
      "vaultkeeper-http: accepts POST /enqueue/archive and /enqueue/retrieve and publishes each "
      "request, confirmed by the broker, to the durable queue \"archive_queue\".",
      "vaultkeeper-http"};
  cli.add_option("--config-dir", options.config_dir,
                 "directory searched for the configuration file (config.json … config.ini, "
                 "config)")
      ->capture_default_str();
  cli.add_flag("--embedded-broker", options.embedded_broker,
               "run an in-process broker instead of dialling one (messages stay in memory)");
  cli.set_version_flag("--version", std::string("vaultkeeper-http ") + VK_VERSION);
  CLI11_PARSE(cli, argc, argv);

  // A client that goes away mid-reply must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  vk::app::AppContainer container;
  vk::app::App app(container, options);
  app.SetHttpDependencies();
  auto cfg = container.Get<vk::config::Config>("config");
  if (!cfg)
    vk::log::Std().Fatalf("No Configurations Loaded");
  vk::app::SetRoutes(app);
  container.Serve(cfg->App.Port);
}
