/*
 * Implements the broker connection object. connect copies the settings under the lock, dials the
 * real or fake broker, opens a channel and declares the durable queue. It then installs the
 * result, bumps the generation, starts a close watcher and announces kStatusConnected. The close
 * watcher drains the connection's close errors, marks the object closed and announces
 * kStatusClosed with the last error. TryReconnect alternates Pause and connect. Shutdown sets
 * stopping_ to cut pauses short, closes the event queue and the connection, and joins every task.
 */
#include "queue/broker/rabbitmq.h"

#include "log/std_logger.h"
#include "queue/broker/address.h"
#include "queue/broker/amqp_client.h"
#include "queue/broker/fake_broker.h"

namespace vk::queue {

RabbitMQ::RabbitMQ(RabbitMQConfig config)
    : config_(std::move(config)), events_(std::make_shared<Chan<ConnectionEvent>>(1)) {}

RabbitMQ::~RabbitMQ() {
  Shutdown();
}

std::shared_ptr<RabbitMQ> RabbitMQConnect(const std::string& host, int port,
                                          const std::string& username, const std::string& password,
                                          bool isMock,
                                          std::chrono::milliseconds reconnectInterval) {
  // The empty queue name, and a zero port or empty host, are replaced by defaults inside connect,
  // not here.
  RabbitMQConfig cfg{host, port, username, password, "", isMock, reconnectInterval};
  if (cfg.reconnectInterval.count() == 0)
    cfg.reconnectInterval = kDefaultReconnectInterval;
  std::shared_ptr<RabbitMQ> r(new RabbitMQ(std::move(cfg)));
  RabbitMQ::ConnectResult res = r->connect();
  if (res.err.empty())
    return r;
  // Here only missing credentials come back without the retry flag: stopping_ cannot yet be set on
  // a new object.
  if (!res.retry) {
    // Nothing would ever retry, and start-up would wait forever for a connection.
    log::Std().Fatalf("RabbitMQConnect: connect err: %s", res.err);
  }
  log::Std().Printf("RabbitMQConnect: connect err: %s", res.err);
  // The background task runs TryReconnect with an empty stop token, so it ends only on success, on
  // a failure without the retry flag, or on Shutdown.
  r->StartBackgroundReconnect();
  return r;
}

void RabbitMQ::StartBackgroundReconnect() {
  tasks_.Spawn([this] { TryReconnect(); });
}

std::string RabbitMQ::Dial(const RabbitMQConfig& cfg, std::shared_ptr<AmqpConnection>* out) {
  const std::string address = FormatAmqpAddress(cfg.Username, cfg.Password, cfg.Host, cfg.Port);
  if (cfg.isMock)
    return DialFake(address, out);
  return DialAmqp(address, DialOptions{}, out);
}

// Defaults are written back into config_ so Config() shows them; dialing then runs on a copy
// without mu_, so a slow dial does not block channel operations or IsClosed.
RabbitMQ::ConnectResult RabbitMQ::connect() {
  RabbitMQConfig cfg;
  {
    std::lock_guard lock(mu_);
    if (config_.Host.empty())
      config_.Host = kDefaultHost;
    if (config_.Port == 0)
      config_.Port = kDefaultPort;
    if (config_.QueueName.empty())
      config_.QueueName = kDefaultQueueName;
    cfg = config_;
  }
  if (cfg.Username.empty() || cfg.Password.empty())
    return {false, "missing username/password"};
  std::shared_ptr<AmqpConnection> conn;
  if (std::string err = Dial(cfg, &conn); !err.empty())
    return {true, err};
  std::shared_ptr<AmqpChannel> channel;
  DeclaredQueue queue;
  std::string err = conn->OpenChannel(&channel);
  if (err.empty()) {
    QueueOptions durable;
    durable.durable = true;
    err = channel->QueueDeclare(cfg.QueueName, durable, &queue);
  }
  // A failed channel open or queue declaration closes the fresh connection so it does not stay
  // open unused; the failure keeps the retry flag.
  if (!err.empty()) {
    conn->Close();
    return {true, err};
  }
  auto closeErrors = std::make_shared<Chan<AmqpError>>(1);
  conn->NotifyClose(closeErrors);

  std::lock_guard lock(mu_);
  // Shutdown may have read connection_ while this attempt was dialing; installing the connection
  // now would leave it open after Shutdown, so it is closed here instead.
  if (stopping_.load()) {
    conn->Close();
    return {false, "the broker connection is shut down"};
  }
  connection_ = conn;
  channel_ = channel;
  queue_ = queue;
  notifyConnectionCloseChan_ = closeErrors;
  // Bumped before the announcement, so the producer's setup, triggered by it, reads this
  // connection's number from Confirm and NotifyPublish.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  tasks_.Spawn([this, closeErrors] { CloseWatcher(closeErrors); });
  // isClosed_ is consulted by IsClosed only for fake connections or when none is installed.
  isClosed_.store(0);
  // With the lock held: while the producer has not taken an earlier event, every task that
  // needs this object waits here too, so no operation sees a state the producer has not.
  events_->Send(ConnectionEvent{kStatusConnected, std::nullopt});
  return {false, ""};
}

// last keeps only the final error; an orderly close yields none, which the producer reads as an
// intentional close.
void RabbitMQ::CloseWatcher(std::shared_ptr<Chan<AmqpError>> errors) {
  std::optional<AmqpError> last;
  while (std::optional<AmqpError> e = errors->Receive()) {
    // In mock mode this closes the fake connection's error channel, so this loop ends after the
    // first error.
    handleOnCloseForAmqpTest();
    last = std::move(e);
  }
  isClosed_.store(1);
  {
    std::lock_guard lock(mu_);
    // Cleared only if still this watcher's channel, so a late watcher of an old connection cannot
    // drop a newer connection's channel.
    if (notifyConnectionCloseChan_ == errors)
      notifyConnectionCloseChan_.reset();
  }
  events_->Send(ConnectionEvent{kStatusClosed, std::move(last)});
}

bool RabbitMQ::Pause(std::chrono::milliseconds d, std::stop_token st) {
  std::unique_lock lock(pauseMu_);
  // stopping_ is set under pauseMu_ in Shutdown, so the wake-up cannot slip between the predicate
  // check and the wait.
  pauseCv_.wait_for(lock, st, d, [&] { return stopping_.load(); });
  return !stopping_.load() && !st.stop_requested();
}

// The pause comes before every attempt, the first included: with a 5 s interval and two failures,
// attempts start about 5, 10 and 15 s after the call, plus dial time.
void RabbitMQ::TryReconnect(std::stop_token st) {
  const std::chrono::milliseconds interval = Config().reconnectInterval;
  for (;;) {
    if (!Pause(interval, st))
      return;
    ConnectResult res = connect();
    if (res.err.empty())
      return;
    log::Std().Printf("RabbitMQ.TryReconnect: connect err: %s", res.err);
    if (!res.retry)
      return;
  }
}

// Starts at 1, so an object that never connected reports closed.
bool RabbitMQ::IsClosed() {
  std::lock_guard lock(mu_);
  if (connection_ != nullptr && !connection_->IsFake())
    return connection_->IsClosed();
  return isClosed_.load() == 1;
}

// Pointers are copied and closed outside mu_, because IsClosed below takes mu_ itself and
// std::mutex is not recursive.
std::string RabbitMQ::CloseWithConnection() {
  std::shared_ptr<AmqpChannel> channel;
  std::shared_ptr<AmqpConnection> conn;
  {
    std::lock_guard lock(mu_);
    channel = channel_;
    conn = connection_;
  }
  std::string err;
  if (channel != nullptr)
    err = channel->Close();
  if (conn != nullptr && !IsClosed()) {
    std::string connErr = conn->Close();
    if (err.empty())
      err = connErr;
  }
  handleOnCloseForAmqpTest();
  return err;
}

void RabbitMQ::handleOnCloseForAmqpTest() {
  std::lock_guard lock(mu_);
  if (connection_ != nullptr && connection_->IsFake() && notifyConnectionCloseChan_ != nullptr) {
    notifyConnectionCloseChan_->Close();
  }
}

std::string RabbitMQ::Confirm(bool noWait, uint64_t* generation) {
  std::lock_guard lock(mu_);
  // The number is read under the same lock as the channel use, and connect changes both under it,
  // so it names the connection whose channel answered.
  if (generation != nullptr)
    *generation = generation_.load();
  if (channel_ == nullptr)
    return ClosedError().Text();
  return channel_->Confirm(noWait);
}

std::string RabbitMQ::Publish(const std::string& exchange, const std::string& routingKey,
                              std::string_view body, const PublishOptions& options,
                              uint64_t* deliveryTag) {
  std::lock_guard lock(mu_);
  // Zeroed first so a caller never reads a stale tag when there is no channel.
  if (deliveryTag != nullptr)
    *deliveryTag = 0;
  if (channel_ == nullptr)
    return ClosedError().Text();
  return channel_->Publish(exchange, routingKey, body, options, deliveryTag);
}

std::shared_ptr<Chan<Confirmation>> RabbitMQ::NotifyPublish(
    std::shared_ptr<Chan<Confirmation>> confirms, uint64_t* generation) {
  std::lock_guard lock(mu_);
  if (generation != nullptr)
    *generation = generation_.load();
  // Closing the caller's channel makes a waiting receiver see it closed at once, rather than
  // waiting for confirmations that cannot come.
  if (channel_ == nullptr) {
    confirms->Close();
    return confirms;
  }
  return channel_->NotifyPublish(std::move(confirms));
}

RabbitMQConfig RabbitMQ::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

DeclaredQueue RabbitMQ::Queue() const {
  std::lock_guard lock(mu_);
  return queue_;
}

void RabbitMQ::Shutdown() {
  {
    std::lock_guard lock(pauseMu_);
    stopping_.store(true);
  }
  pauseCv_.notify_all();
  // Closed before taking mu_: connect sends its announcement while holding mu_, so waking that
  // writer first keeps the lock from being held forever.
  events_->Close();
  std::shared_ptr<AmqpConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = connection_;
  }
  if (conn != nullptr && !conn->IsClosed())
    conn->Close();
  tasks_.JoinAll();
}

}  // namespace vk::queue
