#pragma once
// Publishes one event at a time to the work queue and waits, at most one second, for the
// broker's publisher confirmation, so that a caller learns whether the broker took it.
// Follows the connection's announcements: re-arms confirm mode after every reconnection and
// runs the reconnection loop after every loss.
//
// Confirmations are matched to their message by delivery tag: a confirmation that arrives
// after its send gave up is discarded by the next send instead of answering it, and the
// client never waits on a slow reader of confirmations.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "queue/broker/fifo_mutex.h"
#include "queue/broker/rabbitmq.h"

namespace vk::model {
struct Event;
}  // namespace vk::model

namespace vk::queue {

// Error texts of a send.
inline constexpr const char* kConfirmTimedOut =
    "message delivery confirmation to exchange/queue timed out";
inline constexpr const char* kNotDelivered = "failed to deliver message to exchange/queue";
inline constexpr const char* kPublishFailedPrefix =
    "failed to publish message to exchange/queue with err: ";

inline constexpr std::chrono::milliseconds kConfirmWait{1000};

class Producer {
 public:
  // Stops the event loop and joins it. When the loop is inside a reconnection, this waits
  // for that to end: shut the connection object down first if the broker may be away.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Encodes `ev`, publishes it and waits for the outcome. Returns "" when the broker
  // confirmed it, or the error: the encoder's error unchanged (nothing published),
  // kPublishFailedPrefix + the client's error, kNotDelivered (negative confirmation,
  // returned message, or the channel ended), or kConfirmTimedOut.
  // Only one send runs at a time; the one-second budget starts when a send gets its turn.
  // Defined in producer_send.cpp, which is built when the message encoder is.
  std::string SendMessage(const model::Event& ev);
  // The same for already encoded bytes.
  std::string Publish(std::string_view body);

  RabbitMQ& Connection() { return *rabbitMQ_; }

 private:
  friend std::shared_ptr<Producer> NewProducer(std::shared_ptr<RabbitMQ> rabbitMQ);
  explicit Producer(std::shared_ptr<RabbitMQ> rabbitMQ) : rabbitMQ_(std::move(rabbitMQ)) {}

  void setup();
  void EventLoop(std::stop_token st);
  // REQUIRES: sendMu_ held.
  std::string PublishLocked(std::string_view body);
  // REQUIRES: lock holds mu_. Waits until the current channel has been set up or the
  // connection is down; false when `deadline` passed first.
  bool WaitForSetup(std::unique_lock<std::mutex>& lock,
                    std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<RabbitMQ> rabbitMQ_;
  FifoMutex sendMu_;   // one send (encode, publish, wait) at a time, in arrival order; before mu_
  std::mutex mu_;      // guards the two fields below; held by setup and through a send
  std::condition_variable setupDone_;
  std::shared_ptr<Chan<Confirmation>> noteConfirmChan_;
  uint64_t armedGeneration_ = 0;  // the connection whose channel setup armed
  std::jthread loop_;             // last: stopped and joined first
};

// Waits for the first connection announcement, arms confirm mode and starts the event loop.
// An orderly close announced before the first connection ends the process ("Producer
// connection intentionally closed before consumer initialisation", exit status 1). Returns
// null only when the connection object is shut down while waiting.
std::shared_ptr<Producer> NewProducer(std::shared_ptr<RabbitMQ> rabbitMQ);

}  // namespace vk::queue
