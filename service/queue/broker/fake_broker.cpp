#include "queue/broker/fake_broker.h"

#include <map>

#include "queue/broker/address.h"

namespace vk::queue {

// All state below is guarded by the owning broker's mu().
struct FakeBroker::ChannelState {
  bool open = true;
  bool confirm = false;
  uint64_t nextTag = 1;
  std::vector<std::shared_ptr<Chan<Confirmation>>> confirms;
};

struct FakeBroker::ConnectionState {
  bool open = true;
  std::optional<AmqpError> error;  // why it ended, when the broker ended it
  std::vector<std::shared_ptr<ChannelState>> channels;
  std::vector<std::shared_ptr<Chan<AmqpError>>> closeErrors;
};

namespace {

// Process-wide address book of running fake brokers. Never destroyed, so that dials from
// threads that outlive static destruction stay safe.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<FakeBroker>> brokers;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

namespace detail {

class FakeChannel final : public AmqpChannel {
 public:
  FakeChannel(std::shared_ptr<FakeBroker> broker, std::shared_ptr<FakeBroker::ChannelState> s)
      : broker_(std::move(broker)), s_(std::move(s)) {}

  std::string QueueDeclare(const std::string& name, const QueueOptions& options,
                           DeclaredQueue* out) override {
    if (!IsOpen())
      return ClosedError().Text();
    return broker_->Declare(name, options, out);
  }

  std::string Confirm(bool) override {
    std::lock_guard lock(broker_->mu_);
    if (!s_->open)
      return ClosedError().Text();
    s_->confirm = true;
    return "";
  }

  std::string Publish(const std::string& exchange, const std::string& routingKey,
                      std::string_view body, const PublishOptions& options,
                      uint64_t* deliveryTag) override {
    return broker_->Publish(s_, exchange, routingKey, body, options, deliveryTag);
  }

  std::shared_ptr<Chan<Confirmation>> NotifyPublish(
      std::shared_ptr<Chan<Confirmation>> confirms) override {
    std::lock_guard lock(broker_->mu_);
    if (s_->open) {
      s_->confirms.push_back(confirms);
    } else {
      confirms->Close();
    }
    return confirms;
  }

  std::string Close() override {
    std::lock_guard lock(broker_->mu_);
    if (!s_->open)
      return ClosedError().Text();
    FakeBroker::EndChannelLocked(*s_);
    return "";
  }

 private:
  bool IsOpen() {
    std::lock_guard lock(broker_->mu_);
    return s_->open;
  }

  std::shared_ptr<FakeBroker> broker_;
  std::shared_ptr<FakeBroker::ChannelState> s_;
};

class FakeConnection final : public AmqpConnection {
 public:
  FakeConnection(std::shared_ptr<FakeBroker> broker, std::shared_ptr<FakeBroker::ConnectionState> s)
      : broker_(std::move(broker)), s_(std::move(s)) {}

  ~FakeConnection() override { Close(); }

  std::string OpenChannel(std::shared_ptr<AmqpChannel>* out) override {
    std::lock_guard lock(broker_->mu_);
    if (!s_->open)
      return ClosedError().Text();
    auto ch = std::make_shared<FakeBroker::ChannelState>();
    s_->channels.push_back(ch);
    *out = std::make_shared<FakeChannel>(broker_, std::move(ch));
    return "";
  }

  void NotifyClose(std::shared_ptr<Chan<AmqpError>> errors) override {
    std::lock_guard lock(broker_->mu_);
    if (s_->open) {
      s_->closeErrors.push_back(std::move(errors));
      return;
    }
    if (s_->error)
      errors->TrySend(*s_->error);
    errors->Close();
  }

  bool IsClosed() const override {
    std::lock_guard lock(broker_->mu_);
    return !s_->open;
  }

  std::string Close() override {
    std::lock_guard lock(broker_->mu_);
    if (!s_->open)
      return ClosedError().Text();
    FakeBroker::EndConnectionLocked(*s_, std::nullopt);
    return "";
  }

  bool IsFake() const override { return true; }

 private:
  std::shared_ptr<FakeBroker> broker_;
  std::shared_ptr<FakeBroker::ConnectionState> s_;
};

}  // namespace detail

std::string FakeBroker::Start(const std::string& address, std::shared_ptr<FakeBroker>* out) {
  std::shared_ptr<FakeBroker> broker(new FakeBroker(address));
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    auto& slot = reg.brokers[address];
    if (slot.lock() != nullptr)
      return "a fake broker is already registered under this address";
    slot = broker;
  }
  // Outside the registry lock: this may release the caller's previous broker, whose
  // destructor unregisters itself.
  *out = std::move(broker);
  return "";
}

FakeBroker::~FakeBroker() {
  Stop();
}

void FakeBroker::Stop() {
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    auto it = reg.brokers.find(address_);
    // The slot may already belong to a newer broker started under the same address.
    if (it != reg.brokers.end()) {
      auto current = it->second.lock();
      if (current == nullptr || current.get() == this)
        reg.brokers.erase(it);
    }
  }
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  DropConnections("broker shut down");
}

void FakeBroker::SetConfirmBehaviour(ConfirmBehaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = behaviour;
}

void FakeBroker::ReleaseHeldConfirmations(bool multiple) {
  std::lock_guard lock(mu_);
  std::vector<Held> held;
  held.swap(held_);
  for (size_t i = 0; i < held.size(); ++i) {
    auto ch = held[i].channel.lock();
    if (ch == nullptr)
      continue;
    // With `multiple`, only the last held tag of each channel is sent, covering the rest.
    bool lastOfChannel = true;
    for (size_t j = i + 1; j < held.size(); ++j) {
      if (held[j].channel.lock() == ch)
        lastOfChannel = false;
    }
    if (!multiple || lastOfChannel)
      DeliverLocked(*ch, held[i].tag, true, multiple);
  }
}

void FakeBroker::DropConnections(const std::string& reason) {
  std::lock_guard lock(mu_);
  for (auto& weak : connections_) {
    if (auto conn = weak.lock(); conn != nullptr && conn->open) {
      EndConnectionLocked(*conn, AmqpError{320, "CONNECTION_FORCED - " + reason});
    }
  }
  connections_.clear();
}

std::vector<FakeMessage> FakeBroker::Messages(const std::string& queue) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (queues_[i].Name == queue)
      return messages_[i];
  }
  return {};
}

std::optional<FakeQueueInfo> FakeBroker::Queue(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (queues_[i].Name != name)
      continue;
    FakeQueueInfo info = queues_[i];
    info.Messages = messages_[i].size();
    return info;
  }
  return std::nullopt;
}

size_t FakeBroker::OpenConnections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& weak : connections_) {
    if (auto conn = weak.lock(); conn != nullptr && conn->open)
      ++n;
  }
  return n;
}

uint64_t FakeBroker::Publishes() const {
  std::lock_guard lock(mu_);
  return publishes_;
}

std::string FakeBroker::Declare(const std::string& name, const QueueOptions& options,
                                DeclaredQueue* out) {
  std::lock_guard lock(mu_);
  size_t i = 0;
  while (i < queues_.size() && queues_[i].Name != name) ++i;
  if (i == queues_.size()) {
    queues_.push_back(FakeQueueInfo{name, options, 0});
    messages_.emplace_back();
  }
  const QueueOptions& have = queues_[i].Options;
  if (have.durable != options.durable || have.autoDelete != options.autoDelete ||
      have.exclusive != options.exclusive) {
    return AmqpError{406, "PRECONDITION_FAILED - inequivalent arg for queue '" + name + "'"}.Text();
  }
  if (out != nullptr)
    *out = DeclaredQueue{name, static_cast<uint32_t>(messages_[i].size()), 0};
  return "";
}

std::string FakeBroker::Publish(const std::shared_ptr<ChannelState>& ch,
                                const std::string& exchange, const std::string& key,
                                std::string_view body, const PublishOptions& options,
                                uint64_t* tag) {
  std::lock_guard lock(mu_);
  if (tag != nullptr)
    *tag = 0;
  if (!ch->open)
    return ClosedError().Text();
  if (!exchange.empty()) {
    return AmqpError{404, "NOT_FOUND - no exchange '" + exchange + "' in vhost '/'"}.Text();
  }
  ++publishes_;
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (queues_[i].Name == key) {
      messages_[i].push_back(FakeMessage{exchange, key, std::string(body), options});
    }
  }
  if (!ch->confirm)
    return "";
  const uint64_t t = ch->nextTag++;
  if (tag != nullptr)
    *tag = t;
  switch (behaviour_) {
    case ConfirmBehaviour::kAck:
      DeliverLocked(*ch, t, true, false);
      break;
    case ConfirmBehaviour::kNack:
      DeliverLocked(*ch, t, false, false);
      break;
    case ConfirmBehaviour::kHold:
      held_.push_back(Held{ch, t});
      break;
  }
  return "";
}

void FakeBroker::Attach(const std::shared_ptr<ConnectionState>& conn) {
  std::lock_guard lock(mu_);
  if (!running_) {
    EndConnectionLocked(*conn, AmqpError{320, "CONNECTION_FORCED - broker shut down"});
    return;
  }
  connections_.push_back(conn);
}

void FakeBroker::DeliverLocked(ChannelState& ch, uint64_t tag, bool ack, bool multiple) {
  if (!ch.open)
    return;
  for (auto& sink : ch.confirms) sink->TrySend(Confirmation{tag, ack, multiple, false});
}

void FakeBroker::EndChannelLocked(ChannelState& ch) {
  ch.open = false;
  for (auto& sink : ch.confirms) sink->Close();
  ch.confirms.clear();
}

void FakeBroker::EndConnectionLocked(ConnectionState& conn, const std::optional<AmqpError>& err) {
  conn.open = false;
  conn.error = err;
  for (auto& ch : conn.channels) EndChannelLocked(*ch);
  for (auto& sink : conn.closeErrors) {
    if (err)
      sink->TrySend(*err);
    sink->Close();
  }
  conn.closeErrors.clear();
}

std::string DialFake(const std::string& address, std::shared_ptr<AmqpConnection>* out) {
  std::shared_ptr<FakeBroker> broker;
  {
    Registry& reg = TheRegistry();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.brokers.find(address); it != reg.brokers.end())
      broker = it->second.lock();
  }
  if (broker == nullptr) {
    AmqpAddress a;
    const std::string where = ParseAmqpAddress(address, &a).empty() ? a.HostPort() : "address";
    return "dial tcp " + where + ": connect: network is unreachable";
  }
  auto state = std::make_shared<FakeBroker::ConnectionState>();
  broker->Attach(state);
  *out = std::make_shared<detail::FakeConnection>(broker, std::move(state));
  return "";
}

}  // namespace vk::queue
