#include "app/handlers.h"

#include <stdexcept>

#include "app/app.h"
#include "app/response.h"
#include "log/logger.h"
#include "model/json_decode.h"
#include "model/records.h"
#include "queue/broker/producer.h"

namespace vk::app {

namespace {
class AppProducerSource : public ProducerSource {
 public:
  explicit AppProducerSource(const App& app) : app_(app) {}
  std::shared_ptr<queue::Producer> GetProducer() const override {
    return app_.Get<queue::Producer>("rabbitmq_producer");
  }

 private:
  const App& app_;
};

// Decodes the body into *out; "" or the decoder's error text.
template <class Record>
std::string Decode(const Request& r, std::shared_ptr<Record>* out) {
  if (r.body_too_large)
    return kBodyTooLarge;
  return model::DecodeJson(r.body, out);
}
}  // namespace

Handler::Handler(const App& app) : source_(std::make_shared<AppProducerSource>(app)) {}

std::shared_ptr<queue::Producer> Handler::Producer() const {
  auto producer = source_->GetProducer();
  // Always present once the server listens; its absence is a wiring fault that the recovery
  // middleware turns into a 500.
  if (!producer)
    throw std::logic_error("rabbitmq_producer dependency is not defined");
  return producer;
}

namespace {
// One enqueue: decode the body into a Record, wrap it in an Event of `type`, send it and reply.
// A decoding failure is logged with `decode_failed`; a failed send always as an enqueue failure.
template <class Record, class GetProducer>
void Enqueue(ResponseWriter& w, Request& r, std::string_view type, const char* decode_failed,
             GetProducer get_producer) {
  std::shared_ptr<Record> data;
  if (std::string err = Decode(r, &data); !err.empty()) {
    log::Errorf(decode_failed, err);
    return ResponseJSON(w, 500, std::nullopt);
  }
  model::Event ev{std::string(type), data};
  if (std::string err = get_producer()->SendMessage(ev); !err.empty()) {
    log::Errorf("Enqueue failed [err=%s]", err);
    return ResponseJSON(w, 500, err);
  }
  ResponseJSON(w, 200, std::nullopt);
}
}  // namespace

void Handler::EnqueueArchive(ResponseWriter& w, Request& r) {
  Enqueue<model::ArchiveData>(w, r, model::kArchiveModelType, "Enqueue failed [err=%s]",
                              [this] { return Producer(); });
}

void Handler::EnqueueRetrieve(ResponseWriter& w, Request& r) {
  Enqueue<model::RetrieveData>(w, r, model::kRetrieveModelType, "Retrieve failed [err=%s]",
                               [this] { return Producer(); });
}

}  // namespace vk::app
