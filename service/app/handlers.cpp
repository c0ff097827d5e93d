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

void Handler::EnqueueArchive(ResponseWriter& w, Request& r) {
  std::shared_ptr<model::ArchiveData> data;
  if (std::string err = Decode(r, &data); !err.empty()) {
    log::Errorf("Enqueue failed [err=%s]", err);
    return ResponseJSON(w, 500, std::nullopt);
  }
  model::Event ev{std::string(model::kArchiveModelType), data};
  if (std::string err = Producer()->SendMessage(ev); !err.empty()) {
    log::Errorf("Enqueue failed [err=%s]", err);
    return ResponseJSON(w, 500, err);
  }
  ResponseJSON(w, 200, std::nullopt);
}

void Handler::EnqueueRetrieve(ResponseWriter& w, Request& r) {
  std::shared_ptr<model::RetrieveData> data;
  if (std::string err = Decode(r, &data); !err.empty()) {
    log::Errorf("Retrieve failed [err=%s]", err);
    return ResponseJSON(w, 500, std::nullopt);
  }
  model::Event ev{std::string(model::kRetrieveModelType), data};
  if (std::string err = Producer()->SendMessage(ev); !err.empty()) {
    log::Errorf("Enqueue failed [err=%s]", err);
    return ResponseJSON(w, 500, err);
  }
  ResponseJSON(w, 200, std::nullopt);
}

}  // namespace vk::app
