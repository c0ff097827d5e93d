#pragma once
// The AMQP 0-9-1 client surface the connection object relies on, with two implementations:
// the network client (amqp_client.h) and the in-process fake broker (fake_broker.h).
//
// Conventions:
//  - Operations return "" on success or an error text ("Exception (<code>) Reason: ...").
//  - Every operation on a channel or connection that is no longer open fails with
//    ClosedError() (code 504).
//  - Notification queues handed to NotifyClose and NotifyPublish are written without waiting:
//    the client never blocks on a slow reader. Confirmation queues must therefore be
//    unbounded (Chan::kUnbounded); a close-notification queue needs room for one error.
//  - A connection closes its close-notification queues when it ends. Before that it delivers
//    the closing error when the connection ended through a failure or a close by the broker,
//    and nothing when this side closed it. A channel closes its confirmation queues when it
//    ends.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "queue/broker/amqp_error.h"
#include "queue/broker/chan.h"

namespace vk::queue {

// One publisher confirmation of a channel in confirm mode.
struct Confirmation {
  uint64_t DeliveryTag = 0;  // the channel's publish counter, from 1
  bool Ack = false;          // false: the broker refused the message (basic.nack)
  bool Multiple = false;     // covers every unconfirmed tag up to and including DeliveryTag
  bool Returned = false;     // the broker returned the message (basic.return) before confirming
};

// Message properties and flags of a publish. Unset properties are not sent.
struct PublishOptions {
  std::string contentType;   // empty: not sent
  uint8_t deliveryMode = 0;  // 0: not sent; 2: persistent
  bool mandatory = false;
  bool immediate = false;
};

struct QueueOptions {
  bool durable = false;
  bool autoDelete = false;
  bool exclusive = false;
  bool noWait = false;  // the network client always waits for declare-ok; true is refused
};

// The broker's answer to a queue declaration.
struct DeclaredQueue {
  std::string Name;
  uint32_t Messages = 0;
  uint32_t Consumers = 0;
};

class AmqpChannel {
 public:
  virtual ~AmqpChannel() = default;
  virtual std::string QueueDeclare(const std::string& name, const QueueOptions& options,
                                   DeclaredQueue* out) = 0;
  // Puts the channel into confirm mode; with noWait false, waits for the broker's answer.
  // From then on every publish gets the next delivery tag, starting at 1.
  virtual std::string Confirm(bool noWait) = 0;
  // Sends one message. *deliveryTag (may be null) receives the message's tag in confirm mode
  // and 0 otherwise.
  virtual std::string Publish(const std::string& exchange, const std::string& routingKey,
                              std::string_view body, const PublishOptions& options,
                              uint64_t* deliveryTag) = 0;
  // Registers `confirms` for this channel's confirmations; returns it.
  virtual std::shared_ptr<Chan<Confirmation>> NotifyPublish(
      std::shared_ptr<Chan<Confirmation>> confirms) = 0;
  virtual std::string Close() = 0;
};

class AmqpConnection {
 public:
  virtual ~AmqpConnection() = default;
  virtual std::string OpenChannel(std::shared_ptr<AmqpChannel>* out) = 0;
  // Registers `errors` for the close notification (see the conventions above); a connection
  // that has already ended delivers its closing error, if any, and closes `errors` at once.
  virtual void NotifyClose(std::shared_ptr<Chan<AmqpError>> errors) = 0;
  virtual bool IsClosed() const = 0;
  // Orderly close; ends the connection even when the broker does not answer.
  virtual std::string Close() = 0;
  // True for a connection to the in-process fake broker.
  virtual bool IsFake() const = 0;
};

}  // namespace vk::queue
