#pragma once
// Test-side access to the real broker on 127.0.0.1:5672, on a connection of its own
// (synchronous rabbitmq-c, one thread), plus rabbitmqctl.
#include <amqp.h>

#include <cstdint>
#include <string>

namespace vk::queue::testing {

inline constexpr int kBrokerPort = 5672;

// Whether something accepts TCP connections on 127.0.0.1:5672.
bool BrokerReachable();

// Runs `rabbitmqctl <args>`; returns its standard output, or "" when it failed.
std::string Ctl(const std::string& args);

struct ReceivedMessage {
  std::string body;
  uint32_t flags = 0;  // AMQP_BASIC_*_FLAG bits of the properties that were set
  std::string contentType;
  int deliveryMode = 0;
};

class BrokerAdmin {
 public:
  BrokerAdmin();  // logs in as guest
  ~BrokerAdmin();
  BrokerAdmin(const BrokerAdmin&) = delete;
  BrokerAdmin& operator=(const BrokerAdmin&) = delete;

  // "" when the connection and its channel are up; otherwise why not.
  const std::string& error() const { return error_; }
  // queue.declare; "" or the broker's refusal (after which a fresh channel is opened).
  std::string Declare(const std::string& queue, bool durable);
  std::string Purge(const std::string& queue);
  // Takes messages from `queue` until one carries exactly `body` and acknowledges that one;
  // the others go back to the queue. False when the queue ran out first.
  bool Take(const std::string& queue, const std::string& body, ReceivedMessage* out);

 private:
  std::string ReplyError(const amqp_rpc_reply_t& reply);
  void OpenChannel();

  amqp_connection_state_t state_ = nullptr;
  uint16_t channel_ = 0;
  std::string error_;
};

}  // namespace vk::queue::testing
