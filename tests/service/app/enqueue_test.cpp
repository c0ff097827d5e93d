// The enqueue endpoints behind the default chain, with a producer on the in-process broker:
// replies, log lines and what reaches the queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "app/app.h"
#include "app/handlers.h"
#include "app/middleware.h"
#include "app/response.h"
#include "model/records.h"
#include "queue/broker/address.h"
#include "queue/broker/fake_broker.h"
#include "queue/broker/producer.h"
#include "queue/encoding/encode.h"

namespace vk::app {
namespace {

using namespace std::chrono_literals;

// Returns the same producer on every call, so all requests in a fixture publish through the one
// producer built in SetUp, or get no producer when constructed with nullptr.
class FixedProducer : public ProducerSource {
 public:
  explicit FixedProducer(std::shared_ptr<queue::Producer> p) : p_(std::move(p)) {}
  std::shared_ptr<queue::Producer> GetProducer() const override { return p_; }

 private:
  std::shared_ptr<queue::Producer> p_;
};

// One served request as the tests see it: the status and body taken from the ResponseWriter, plus
// everything written to stderr while the mux ran.
struct Reply {
  int status;
  std::string body;
  std::string log;  // what the leveled logger wrote
};

class EnqueueTest : public ::testing::Test {
 protected:
  // The fake broker is started before RabbitMQConnect dials the same host and port, and the
  // producer is built on that connection. The handler holds the producer only through
  // FixedProducer, so both routes share it.
  void SetUp() override {
    ASSERT_EQ(
        queue::FakeBroker::Start(queue::AmqpAddressFor("enqueue.fake", 0, "u", "p"), &broker_), "");
    rabbit_ = queue::RabbitMQConnect("enqueue.fake", 0, "u", "p", true, 20ms);
    producer_ = queue::NewProducer(rabbit_);
    ASSERT_NE(producer_, nullptr);
    SetDefaultMiddlewares(mux_, access_, false);
    auto handler = std::make_shared<Handler>(std::make_shared<FixedProducer>(producer_));
    mux_.Post("/enqueue/archive",
              [handler](ResponseWriter& w, Request& r) { handler->EnqueueArchive(w, r); });
    mux_.Post("/enqueue/retrieve",
              [handler](ResponseWriter& w, Request& r) { handler->EnqueueRetrieve(w, r); });
  }
  // Teardown runs in reverse order: the connection is shut down and the fixture's producer
  // reference is dropped before the broker stops.
  void TearDown() override {
    rabbit_->Shutdown();
    producer_.reset();
    broker_->Stop();
  }

  // Sends a POST through the whole default chain with path and target both set to path. Stderr is
  // captured only around ServeHTTP, so Reply::log holds just this request's output. too_large sets
  // the flag without truncating the body. Every reply must carry a JSON Content-Type, errors
  // included.
  Reply Post(const std::string& path, const std::string& body, bool too_large = false) {
    Request r;
    r.method = "POST";
    r.path = r.target = path;
    r.body = body;
    r.body_too_large = too_large;
    ResponseWriter w;
    testing::internal::CaptureStderr();
    mux_.ServeHTTP(w, r);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    return {w.status(), w.body(), log};
  }

  // The access logger writes to /dev/null, which keeps access lines out of the captured stderr
  // that the tests compare.
  log::StdLogger access_{open("/dev/null", O_WRONLY | O_CLOEXEC), 0};
  Mux mux_;
  std::shared_ptr<queue::FakeBroker> broker_;
  std::shared_ptr<queue::RabbitMQ> rabbit_;
  std::shared_ptr<queue::Producer> producer_;
};

// The expected body comes from EncodeMessage on a hand-built ArchiveData. This checks that the
// JSON fields map onto ArchivePath, IsUnappend and TransferTask. It also checks that the message
// goes through the default exchange, with an empty name and the queue name as routing key.
TEST_F(EnqueueTest, ConfirmedArchiveRequestPublishesTheEncodedEvent) {
  Reply r = Post("/enqueue/archive",
                 R"({"archive_path":"/a","file_id":"f1","size":300,"is_unappend":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{}})");
  EXPECT_EQ(r.log, "");

  auto data = std::make_shared<model::ArchiveData>();
  data->ArchivePath = "/a";
  data->IsUnappend = true;
  data->TransferTask.FileID = "f1";
  data->TransferTask.Size = 300;
  std::string want;
  ASSERT_EQ(queue::EncodeMessage({std::string(model::kArchiveModelType), data}, &want), "");
  auto msgs = broker_->Messages("archive_queue");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Exchange, "");
  EXPECT_EQ(msgs[0].RoutingKey, "archive_queue");
  EXPECT_EQ(msgs[0].Body, want);
  // The value message closes the body: ArchivePath, IsUnappend, TransferTask{FileID, Size}.
  const std::string value(
      "\x11\x01\x02/a\x03\x01\x05\x03\x02"
      "f1\x02\xFE\x01\x2C\x00\x00\x00",
      19);
  // The fixed tail pins the encoded value without relying on EncodeMessage, so an encoder change
  // that still agrees with itself is caught.
  EXPECT_TRUE(msgs[0].Body.ends_with(value));
}

// Decode failures answer 500 with an empty data object and log "Enqueue failed" for archive or
// "Retrieve failed" for retrieve. Such failures include an empty body (EOF), a truncated object, a
// wrong type and an array. Both "{}" and trailing bytes after a complete object are accepted and
// published. A body that decodes but cannot be encoded ("null", a null list element) puts the
// encoder's error text into the reply and logs "Enqueue failed" on both endpoints.
TEST_F(EnqueueTest, RepliesAndLogLinesPerBody) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* reply;
    const char* log;  // substring of the ERROR line, or "" for none
    bool published;
  };
  const Case cases[] = {
      {"/enqueue/archive", "", 500, R"({"data":{}})", "[ERROR] Enqueue failed [err=EOF]", false},
      {"/enqueue/archive", "{\"archive_path\":", 500, R"({"data":{}})",
       "[ERROR] Enqueue failed [err=", false},
      {"/enqueue/archive", R"({"size":-1})", 500, R"({"data":{}})",
       "[ERROR] Enqueue failed [err=", false},
      {"/enqueue/archive", "[1]", 500, R"({"data":{}})", "[ERROR] Enqueue failed [err=", false},
      {"/enqueue/archive", "{}", 200, R"({"data":{}})", "", true},
      {"/enqueue/archive", R"({"archive_path":"/a"}garbage)", 200, R"({"data":{}})", "", true},
      {"/enqueue/archive", "null", 500,
       R"({"data":"encode: cannot send a null ArchiveData inside an interface value"})",
       "[ERROR] Enqueue failed [err=encode: cannot send a null ArchiveData", false},
      {"/enqueue/retrieve", "", 500, R"({"data":{}})", "[ERROR] Retrieve failed [err=EOF]", false},
      {"/enqueue/retrieve", R"({"cur_dir":5})", 500, R"({"data":{}})",
       "[ERROR] Retrieve failed [err=", false},
      {"/enqueue/retrieve", R"({"append_file":[null]})", 500,
       R"({"data":"encode: absent element in list of AppendFile"})",
       "[ERROR] Enqueue failed [err=encode: absent element", false},
      {"/enqueue/retrieve",
       R"({"cur_dir":"/c","append_file":[{"info":{"Id":"i","name":"n"},"paths":["p"]}]})", 200,
       R"({"data":{}})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // The broker's publish counter runs across all rows, so each row checks only its own delta.
    uint64_t before = broker_->Publishes();
    Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    if (*c.log == '\0') {
      EXPECT_EQ(r.log, "");
    } else {
      EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
      // Every error line must also name its source location in handlers.cpp.
      EXPECT_NE(r.log.find("handlers.cpp:"), std::string::npos) << r.log;
    }
    EXPECT_EQ(broker_->Publishes() - before, c.published ? 1u : 0u);
  }
}

// The body is a truncated object, yet the logged error must be kBodyTooLarge, so the flag is
// reported instead of the parse error, and nothing is published.
TEST_F(EnqueueTest, BodyBeyondTheCapFailsToDecode) {
  Reply r = Post("/enqueue/archive", "{\"archive_path\":\"/a\"", /*too_large=*/true);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"data":{}})");
  EXPECT_NE(r.log.find(std::string("Enqueue failed [err=") + kBodyTooLarge + "]"),
            std::string::npos);
  EXPECT_EQ(broker_->Publishes(), 0u);
}

// A nack and a withheld confirm both end in 500, with the producer's error text as the reply data.
// The retrieve endpoint logs this as "Enqueue failed", the same as archive.
TEST_F(EnqueueTest, BrokerVerdictsBecomeReplies) {
  struct Case {
    queue::ConfirmBehaviour behaviour;
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {queue::ConfirmBehaviour::kNack, "/enqueue/archive",
       "failed to deliver message to exchange/queue"},
      {queue::ConfirmBehaviour::kHold, "/enqueue/retrieve",
       "message delivery confirmation to exchange/queue timed out"},
  };
  for (const auto& c : cases) {
    broker_->SetConfirmBehaviour(c.behaviour);
    Reply r = Post(c.path, "{}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, std::string(R"({"data":")") + c.text + "\"}");
    // A failed send is logged as an enqueue failure on both endpoints.
    EXPECT_NE(r.log.find(std::string("[ERROR] Enqueue failed [err=") + c.text + "]"),
              std::string::npos)
        << r.log;
  }
}

// The first post may already succeed if the producer has reconnected, so its body is checked only
// when it is a 500. Recovery is then polled up to 200 times, 10ms apart, which is about two
// seconds.
TEST_F(EnqueueTest, ConnectionDownFailsAtOnceWithThePublishError) {
  broker_->DropConnections("test drop");
  // While the connection is down a send fails immediately with the closed-channel error,
  // until the producer has reconnected.
  Reply r = Post("/enqueue/archive", "{}");
  if (r.status == 500) {
    EXPECT_EQ(r.body.rfind(R"({"data":"failed to publish message to exchange/queue with err: )", 0),
              0u)
        << r.body;
  }
  bool recovered = false;
  for (int i = 0; i < 200 && !recovered; ++i) {
    recovered = Post("/enqueue/archive", "{}").status == 200;
    if (!recovered)
      std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(recovered);
}

// With a null producer the reply is a 500 with no body at all, unlike the other failures, which
// carry a JSON envelope. Stderr is captured and discarded.
TEST(EnqueueWithoutProducer, MissingProducerIsA500WithEmptyBody) {
  Mux mux;
  log::StdLogger access(open("/dev/null", O_WRONLY | O_CLOEXEC), 0);
  SetDefaultMiddlewares(mux, access, false);
  auto handler = std::make_shared<Handler>(std::make_shared<FixedProducer>(nullptr));
  mux.Post("/enqueue/archive",
           [handler](ResponseWriter& w, Request& r) { handler->EnqueueArchive(w, r); });
  Request r;
  r.method = "POST";
  r.path = "/enqueue/archive";
  r.body = "{}";
  ResponseWriter w;
  testing::internal::CaptureStderr();
  mux.ServeHTTP(w, r);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace vk::app
