// SendMessage: the encoded event is what reaches the queue; an encoding error is returned
// unchanged and nothing is published.
#include <gtest/gtest.h>

#include "model/records.h"
#include "queue/broker/address.h"
#include "queue/broker/fake_broker.h"
#include "queue/broker/producer.h"
#include "queue/encoding/encode.h"

namespace vk::queue {
namespace {

using namespace std::chrono_literals;

class SendMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FakeBroker::Start(AmqpAddressFor("send.fake", 5672, "u", "p"), &broker_), "");
    rabbit_ = RabbitMQConnect("send.fake", 5672, "u", "p", true, 20ms);
    producer_ = NewProducer(rabbit_);
    ASSERT_NE(producer_, nullptr);
  }
  void TearDown() override {
    rabbit_->Shutdown();
    producer_.reset();
    broker_->Stop();
  }

  std::shared_ptr<FakeBroker> broker_;
  std::shared_ptr<RabbitMQ> rabbit_;
  std::shared_ptr<Producer> producer_;
};

TEST_F(SendMessageTest, PublishesTheEncodedEvent) {
  auto data = std::make_shared<model::ArchiveData>();
  data->ArchivePath = "/a";
  data->TransferTask.FileID = "f1";
  data->TransferTask.Size = 300;
  data->IsUnappend = true;
  model::Event ev{std::string(model::kArchiveModelType), data};
  std::string want;
  ASSERT_EQ(EncodeMessage(ev, &want), "");

  EXPECT_EQ(producer_->SendMessage(ev), "");
  std::vector<FakeMessage> msgs = broker_->Messages("archive_queue");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Body, want);
}

TEST_F(SendMessageTest, EncodingErrorIsReturnedUnchangedAndNothingIsPublished) {
  model::Event ev{std::string(model::kArchiveModelType), std::shared_ptr<model::ArchiveData>()};
  std::string ignored;
  const std::string want = EncodeMessage(ev, &ignored);
  ASSERT_NE(want, "");
  EXPECT_EQ(producer_->SendMessage(ev), want);
  EXPECT_EQ(broker_->Publishes(), 0u);
}

}  // namespace
}  // namespace vk::queue
