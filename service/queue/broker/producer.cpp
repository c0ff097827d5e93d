#include "queue/broker/producer.h"

#include "log/std_logger.h"

namespace vk::queue {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the confirmation of the message published with `tag`, skipping confirmations of
// earlier messages whose sends have already given up.
std::string AwaitConfirmation(Chan<Confirmation>& confirms, uint64_t tag,
                              Clock::time_point deadline) {
  for (;;) {
    Confirmation c;
    switch (confirms.ReceiveUntil(deadline, &c)) {
      case RecvStatus::kTimeout:
        return kConfirmTimedOut;
      case RecvStatus::kClosed:
        return kNotDelivered;
      case RecvStatus::kValue:
        break;
    }
    // Tag 0: the channel is not in confirm mode, so nothing can answer this send.
    const bool covers = tag != 0 && (c.Multiple ? c.DeliveryTag >= tag : c.DeliveryTag == tag);
    if (!covers)
      continue;
    return c.Ack && !c.Returned ? "" : kNotDelivered;
  }
}

}  // namespace

std::shared_ptr<Producer> NewProducer(std::shared_ptr<RabbitMQ> rabbitMQ) {
  std::shared_ptr<Producer> p(new Producer(rabbitMQ));
  Chan<ConnectionEvent>& events = rabbitMQ->NotifyConnectionEventChan();
  for (;;) {
    std::optional<ConnectionEvent> ev = events.Receive();
    if (!ev)
      return nullptr;
    if (ev->StatusCode == kStatusConnected)
      break;
    if (ev->StatusCode == kStatusClosed && !ev->Err) {
      log::Std().Fatalln("Producer connection intentionally closed before consumer initialisation");
    }
  }
  p->setup();
  p->loop_ = std::jthread([raw = p.get()](std::stop_token st) { raw->EventLoop(st); });
  return p;
}

Producer::~Producer() = default;

void Producer::setup() {
  std::lock_guard lock(mu_);
  uint64_t confirmed = 0;
  uint64_t registered = 0;
  // An error leaves the channel without confirm mode; sends on it then time out.
  rabbitMQ_->Confirm(false, &confirmed);
  noteConfirmChan_ = rabbitMQ_->NotifyPublish(
      std::make_shared<Chan<Confirmation>>(Chan<Confirmation>::kUnbounded), &registered);
  // If a reconnection slipped in between the two calls, the new channel is not armed yet;
  // its own announcement brings another setup.
  armedGeneration_ = confirmed == registered ? registered : 0;
  setupDone_.notify_all();
}

void Producer::EventLoop(std::stop_token st) {
  Chan<ConnectionEvent>& events = rabbitMQ_->NotifyConnectionEventChan();
  while (std::optional<ConnectionEvent> ev = events.Receive(st)) {
    if (ev->StatusCode == kStatusConnected) {
      log::Std().Println("Producer reconnected");
      setup();
    } else if (ev->StatusCode == kStatusClosed && ev->Err) {
      log::Std().Printf("Producer connection closed with err: %s, retrying to reconnect\n",
                        ev->Err->Text());
      rabbitMQ_->TryReconnect(st);
    } else if (ev->StatusCode == kStatusClosed) {
      log::Std().Println("Producer connection intentionally closed");
      return;
    } else {
      rabbitMQ_->TryReconnect(st);
    }
  }
}

std::string Producer::Publish(std::string_view body) {
  std::lock_guard send(sendMu_);
  return PublishLocked(body);
}

bool Producer::WaitForSetup(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  // After a reconnection the channel is live before the event loop has armed it; publishing
  // then would wait on the previous channel's confirmations. A connection that is down is
  // not waited for: the publish fails at once with the client's error.
  return setupDone_.wait_until(lock, deadline, [&] {
    return armedGeneration_ == rabbitMQ_->Generation() || rabbitMQ_->IsClosed();
  });
}

std::string Producer::PublishLocked(std::string_view body) {
  const Clock::time_point deadline = Clock::now() + kConfirmWait;
  std::unique_lock lock(mu_);
  if (!WaitForSetup(lock, deadline))
    return kConfirmTimedOut;
  std::shared_ptr<Chan<Confirmation>> confirms = noteConfirmChan_;
  PublishOptions options;
  options.contentType = "text/plain";
  options.deliveryMode = 2;
  uint64_t tag = 0;
  std::string err = rabbitMQ_->Publish("", rabbitMQ_->Config().QueueName, body, options, &tag);
  if (!err.empty())
    return kPublishFailedPrefix + err;
  return AwaitConfirmation(*confirms, tag, deadline);
}

}  // namespace vk::queue
