#pragma once
// The enqueue endpoints: decode the request, wrap it in an Event, publish it and answer with the
// broker's verdict.
//   200 {"data":{}}   confirmed
//   500 {"data":{}}   the body did not decode
//   500 {"data":"…"}  encoding, publishing or confirming failed (the error text)
#include <memory>
#include <string>

#include "app/http.h"

namespace vk::queue {
class Producer;
}

namespace vk::app {

class App;

// Where the handlers find the producer; the service's App, or a test's own.
class ProducerSource {
 public:
  virtual ~ProducerSource() = default;
  virtual std::shared_ptr<queue::Producer> GetProducer() const = 0;
};

class Handler {
 public:
  explicit Handler(const App& app);
  explicit Handler(std::shared_ptr<ProducerSource> source) : source_(std::move(source)) {}

  void EnqueueArchive(ResponseWriter& w, Request& r);
  void EnqueueRetrieve(ResponseWriter& w, Request& r);

 private:
  std::shared_ptr<queue::Producer> Producer() const;
  std::shared_ptr<ProducerSource> source_;
};

// The text a body beyond the server's cap fails to decode with.
inline constexpr const char* kBodyTooLarge = "http: request body too large";

}  // namespace vk::app
