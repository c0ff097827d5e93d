// The part of the producer that depends on the message encoder.
#include "model/records.h"
#include "queue/broker/producer.h"
#include "queue/encoding/encode.h"

namespace vk::queue {

std::string Producer::SendMessage(const model::Event& ev) {
  std::lock_guard send(sendMu_);
  // Encoded under the lock: the encoder's per-process state sees events in publish order.
  std::string body;
  if (std::string err = EncodeMessage(ev, &body); !err.empty())
    return err;
  return PublishLocked(body);
}

}  // namespace vk::queue
