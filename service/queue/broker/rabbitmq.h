#pragma once
// The service's single connection to the AMQP broker: dials it, opens one channel, declares
// the durable work queue, watches the connection for loss, announces every connection and
// every loss on a one-slot event queue, and reconnects after a pause when asked to. It also
// offers the channel operations the producer needs, each performed under the object's lock.
// In mock mode it dials the in-process fake broker (fake_broker.h) instead of the network.
//
// Threads: the creator; one background reconnection task when the first attempt fails; one
// close watcher per live connection; the producer's event loop (which runs TryReconnect after
// a loss); and request threads through the producer. Lock order: producer, then this object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "queue/broker/chan.h"
#include "queue/broker/client.h"
#include "queue/broker/task_group.h"

namespace vk::queue {

inline constexpr const char* kDefaultQueueName = "archive_queue";
inline constexpr std::chrono::milliseconds kDefaultReconnectInterval{5000};

// Connection announcements.
inline constexpr int kStatusConnected = 1;
inline constexpr int kStatusClosed = 2;

struct RabbitMQConfig {
  std::string Host;  // empty: 127.0.0.1
  int Port = 0;      // 0: 5672
  std::string Username;
  std::string Password;
  std::string QueueName;  // empty: archive_queue
  bool isMock = false;
  std::chrono::milliseconds reconnectInterval{0};  // 0: 5 s
};

struct ConnectionEvent {
  int StatusCode = 0;            // kStatusConnected or kStatusClosed
  std::optional<AmqpError> Err;  // with kStatusClosed: why; empty for an orderly close
};

class RabbitMQ {
 public:
  struct ConnectResult {
    bool retry = false;
    std::string err;  // "" on success
  };

  // Shuts down (see Shutdown).
  ~RabbitMQ();
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;

  // One connection attempt. On success announces kStatusConnected (waiting, with the lock
  // held, while the event queue is full). Missing credentials fail without the retry flag;
  // every other failure sets it.
  ConnectResult connect();
  // Sleeps the reconnection interval and attempts to connect, logging each failure, until an
  // attempt succeeds or fails without the retry flag. Also returns when `st` is stopped or
  // the object shuts down.
  void TryReconnect(std::stop_token st = {});
  // Whether no connection is up.
  bool IsClosed();
  // Orderly close of channel and connection; the close watcher then announces
  // kStatusClosed without an error. Returns the first error met.
  std::string CloseWithConnection();
  // Clean-up after a loss in mock mode: ends the close watcher of a fake connection.
  void handleOnCloseForAmqpTest();

  // Channel operations under the lock. Without a channel they fail with ClosedError(), like
  // the closed channel that stays in place after a loss. `generation` (optional) receives
  // the number of the connection whose channel was used (see Generation).
  std::string Confirm(bool noWait, uint64_t* generation = nullptr);
  std::string Publish(const std::string& exchange, const std::string& routingKey,
                      std::string_view body, const PublishOptions& options,
                      uint64_t* deliveryTag = nullptr);
  std::shared_ptr<Chan<Confirmation>> NotifyPublish(std::shared_ptr<Chan<Confirmation>> confirms,
                                                    uint64_t* generation = nullptr);

  // The settings, with defaults filled in once the first attempt has been made.
  RabbitMQConfig Config() const;
  // The last successful queue declaration.
  DeclaredQueue Queue() const;
  // Number of successful connections so far: 1 for the first, 2 after one reconnection...
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Connection announcements (capacity 1). After start-up the producer is its only reader.
  Chan<ConnectionEvent>& NotifyConnectionEventChan() { return *events_; }

  // Stops reconnecting, closes the event queue (waking its readers and writers), closes the
  // connection and joins the background tasks. For tests and embedded use; idempotent.
  void Shutdown();

 private:
  friend std::shared_ptr<RabbitMQ> RabbitMQConnect(const std::string&, int, const std::string&,
                                                   const std::string&, bool,
                                                   std::chrono::milliseconds);
  explicit RabbitMQ(RabbitMQConfig config);
  void StartBackgroundReconnect();
  void CloseWatcher(std::shared_ptr<Chan<AmqpError>> errors);
  // Sleeps `d`; false when the sleep was cut short by `st` or Shutdown.
  bool Pause(std::chrono::milliseconds d, std::stop_token st);
  std::string Dial(const RabbitMQConfig& cfg, std::shared_ptr<AmqpConnection>* out);

  mutable std::mutex mu_;  // guards the fields up to notifyConnectionCloseChan_
  RabbitMQConfig config_;
  std::shared_ptr<AmqpConnection> connection_;
  std::shared_ptr<AmqpChannel> channel_;
  DeclaredQueue queue_;
  std::shared_ptr<Chan<AmqpError>> notifyConnectionCloseChan_;

  std::atomic<int32_t> isClosed_{1};
  std::atomic<uint64_t> generation_{0};
  const std::shared_ptr<Chan<ConnectionEvent>> events_;

  std::atomic<bool> stopping_{false};
  std::mutex pauseMu_;
  std::condition_variable_any pauseCv_;
  TaskGroup tasks_;  // last: joined before the fields above are destroyed
};

// Creates the connection object and makes the first attempt. When it fails, logs
// "RabbitMQConnect: connect err: <error>" and retries in the background every
// reconnectInterval. Missing user name or password is final: the line is logged and the
// process ends with exit status 1. Always returns the object.
std::shared_ptr<RabbitMQ> RabbitMQConnect(const std::string& host, int port,
                                          const std::string& username, const std::string& password,
                                          bool isMock, std::chrono::milliseconds reconnectInterval);

}  // namespace vk::queue
