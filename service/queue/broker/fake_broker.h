#pragma once
// An in-process imitation of an AMQP broker, for tests and for running the service without a
// broker. It holds its queues in memory and is reached by dialling exactly the address it was
// started under ("amqp://user:pass@host:port"); no socket is involved.
//
// What it does: a default exchange that routes a publish to the queue named by its routing
// key (unroutable messages are dropped); queue declaration with property checks; confirm mode,
// in which every publish is acknowledged at once; close notifications. What it does not do:
// other exchanges, consumers, returned messages.
//
// Test knobs make the failure paths reachable: hold back, refuse or release confirmations, and
// drop every connection with an error.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/broker/client.h"

namespace vk::queue {

namespace detail {
class FakeChannel;
class FakeConnection;
}  // namespace detail

// A message as the broker stored it.
struct FakeMessage {
  std::string Exchange;
  std::string RoutingKey;
  std::string Body;
  PublishOptions Options;
};

struct FakeQueueInfo {
  std::string Name;
  QueueOptions Options;
  size_t Messages = 0;
};

enum class ConfirmBehaviour {
  kAck,   // acknowledge every publish at once (the default)
  kNack,  // refuse every publish at once
  kHold,  // confirm nothing until ReleaseHeldConfirmations
};

class FakeBroker : public std::enable_shared_from_this<FakeBroker> {
 public:
  // Starts a broker registered under `address`; "" on success, or an error when another
  // running broker of this process holds that address.
  static std::string Start(const std::string& address, std::shared_ptr<FakeBroker>* out);

  ~FakeBroker();
  // Unregisters the address (later dials fail) and drops every connection with an error, as
  // a broker that goes away. Idempotent.
  void Stop();
  const std::string& Address() const { return address_; }

  void SetConfirmBehaviour(ConfirmBehaviour behaviour);
  // Sends the confirmations held back under kHold, as positive ones: one per message, or a
  // single confirmation with the multiple flag for all of them on each channel.
  void ReleaseHeldConfirmations(bool multiple);
  // Closes every open connection from the broker's side with code 320 and `reason`.
  void DropConnections(const std::string& reason);

  std::vector<FakeMessage> Messages(const std::string& queue) const;
  std::optional<FakeQueueInfo> Queue(const std::string& name) const;
  size_t OpenConnections() const;
  uint64_t Publishes() const;  // publishes accepted since the start, routed or not

 private:
  friend class detail::FakeChannel;
  friend class detail::FakeConnection;
  friend std::string DialFake(const std::string& address, std::shared_ptr<AmqpConnection>* out);
  struct ChannelState;
  struct ConnectionState;

  explicit FakeBroker(std::string address) : address_(std::move(address)) {}
  std::string Declare(const std::string& name, const QueueOptions& options, DeclaredQueue* out);
  std::string Publish(const std::shared_ptr<ChannelState>& ch, const std::string& exchange,
                      const std::string& key, std::string_view body, const PublishOptions& options,
                      uint64_t* tag);
  void Attach(const std::shared_ptr<ConnectionState>& conn);
  // The functions below REQUIRE mu_ held.
  void DeliverLocked(ChannelState& ch, uint64_t tag, bool ack, bool multiple);
  static void EndChannelLocked(ChannelState& ch);
  static void EndConnectionLocked(ConnectionState& conn, const std::optional<AmqpError>& err);

  const std::string address_;
  mutable std::mutex mu_;
  bool running_ = true;
  ConfirmBehaviour behaviour_ = ConfirmBehaviour::kAck;
  std::vector<FakeQueueInfo> queues_;
  std::vector<std::vector<FakeMessage>> messages_;  // parallel to queues_
  std::vector<std::weak_ptr<ConnectionState>> connections_;
  struct Held {
    std::weak_ptr<ChannelState> channel;
    uint64_t tag;
  };
  std::vector<Held> held_;
  uint64_t publishes_ = 0;
};

// Connects to the fake broker registered under exactly `address`. When none is, fails with
// "dial tcp <host:port>: connect: network is unreachable".
std::string DialFake(const std::string& address, std::shared_ptr<AmqpConnection>* out);

}  // namespace vk::queue
