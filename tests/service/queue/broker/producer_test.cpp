// The producer against the in-process fake broker: outcomes of a send, confirmation matching,
// serialised sends and the reconnection paths.
#include "queue/broker/producer.h"

#include <gtest/gtest.h>

#include <future>

#include "queue/broker/address.h"
#include "queue/broker/fake_broker.h"
#include "test_util.h"

namespace vk::queue {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::WaitUntil;

const std::string kClosed = "Exception (504) Reason: \"channel/connection is not open\"";

class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(FakeBroker::Start(Address(), &broker_), ""); }
  void TearDown() override {
    if (rabbit_)
      rabbit_->Shutdown();
    producer_.reset();
    if (broker_)
      broker_->Stop();
  }
  static std::string Address() { return AmqpAddressFor(kHost, kPort, "user", "pass"); }
  void Start(std::chrono::milliseconds reconnectInterval = 20ms) {
    rabbit_ = RabbitMQConnect(kHost, kPort, "user", "pass", true, reconnectInterval);
    producer_ = NewProducer(rabbit_);
    ASSERT_NE(producer_, nullptr);
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const FakeMessage& m : broker_->Messages("archive_queue")) out.push_back(m.Body);
    return out;
  }

  static constexpr const char* kHost = "producer.fake";
  static constexpr int kPort = 5672;
  std::shared_ptr<FakeBroker> broker_;
  std::shared_ptr<RabbitMQ> rabbit_;
  std::shared_ptr<Producer> producer_;
};

TEST_F(ProducerTest, ConfirmedSendSucceedsAndStoresAPersistentTextMessage) {
  Start();
  EXPECT_EQ(producer_->Publish("hello"), "");
  std::vector<FakeMessage> msgs = broker_->Messages("archive_queue");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Exchange, "");
  EXPECT_EQ(msgs[0].RoutingKey, "archive_queue");
  EXPECT_EQ(msgs[0].Body, "hello");
  EXPECT_EQ(msgs[0].Options.deliveryMode, 2);
  EXPECT_EQ(msgs[0].Options.contentType, "text/plain");
  EXPECT_FALSE(msgs[0].Options.mandatory);
  EXPECT_FALSE(msgs[0].Options.immediate);
}

struct OutcomeCase {
  ConfirmBehaviour behaviour;
  const char* want;
};

class ProducerOutcomeTest : public ProducerTest,
                            public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ProducerOutcomeTest, BrokerAnswerDecidesTheResult) {
  Start();
  broker_->SetConfirmBehaviour(GetParam().behaviour);
  EXPECT_EQ(producer_->Publish("m"), GetParam().want);
  EXPECT_EQ(broker_->Publishes(), 1u);  // published either way
}

INSTANTIATE_TEST_SUITE_P(Answers, ProducerOutcomeTest,
                         ::testing::Values(OutcomeCase{ConfirmBehaviour::kAck, ""},
                                           OutcomeCase{ConfirmBehaviour::kNack, kNotDelivered},
                                           OutcomeCase{ConfirmBehaviour::kHold, kConfirmTimedOut}));

class LateConfirmationTest : public ProducerTest, public ::testing::WithParamInterface<bool> {};

// Two sends give up; their confirmations then arrive (one each, or one covering both). They
// must neither answer the next send nor block the client.
TEST_P(LateConfirmationTest, LateConfirmationsDoNotAnswerLaterSends) {
  Start();
  broker_->SetConfirmBehaviour(ConfirmBehaviour::kHold);
  EXPECT_EQ(producer_->Publish("first"), kConfirmTimedOut);
  EXPECT_EQ(producer_->Publish("second"), kConfirmTimedOut);
  broker_->ReleaseHeldConfirmations(/*multiple=*/GetParam());

  broker_->SetConfirmBehaviour(ConfirmBehaviour::kNack);
  EXPECT_EQ(producer_->Publish("third"), kNotDelivered);
  broker_->SetConfirmBehaviour(ConfirmBehaviour::kAck);
  EXPECT_EQ(producer_->Publish("fourth"), "");
}

INSTANTIATE_TEST_SUITE_P(SingleAndMultiple, LateConfirmationTest, ::testing::Bool());

TEST_F(ProducerTest, ChannelEndingDuringTheWaitFailsTheSend) {
  Start(10s);
  broker_->SetConfirmBehaviour(ConfirmBehaviour::kHold);
  auto send = std::async(std::launch::async, [&] { return producer_->Publish("m"); });
  ASSERT_TRUE(WaitUntil([&] { return broker_->Publishes() == 1; }));
  broker_->DropConnections("gone");
  EXPECT_EQ(send.get(), kNotDelivered);
}

TEST_F(ProducerTest, ConcurrentSendsPublishOneAtATime) {
  Start();
  broker_->SetConfirmBehaviour(ConfirmBehaviour::kHold);
  auto first = std::async(std::launch::async, [&] { return producer_->Publish("a"); });
  ASSERT_TRUE(WaitUntil([&] { return broker_->Publishes() == 1; }));
  auto second = std::async(std::launch::async, [&] { return producer_->Publish("b"); });
  std::this_thread::sleep_for(200ms);  // room for a faulty second send to publish
  EXPECT_EQ(broker_->Publishes(), 1u);
  broker_->SetConfirmBehaviour(ConfirmBehaviour::kAck);
  broker_->ReleaseHeldConfirmations(false);
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(second.get(), "");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ProducerTest, DroppedConnectionIsLoggedReconnectedAndSendsSucceedAgain) {
  LogCapture log;
  Start();
  ASSERT_EQ(producer_->Publish("before"), "");
  broker_->DropConnections("maintenance");
  ASSERT_TRUE(log.WaitFor(
      "Producer connection closed with err: Exception (320) Reason: \"CONNECTION_FORCED - "
      "maintenance\", retrying to reconnect\n"));
  ASSERT_TRUE(log.WaitFor("Producer reconnected\n"));
  EXPECT_EQ(producer_->Publish("after"), "");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(log.Count("Producer connection closed with err"), 1u);
}

TEST_F(ProducerTest, SendWhileTheBrokerIsAwayFailsAtOnceThenRecovers) {
  LogCapture log;
  Start();
  broker_->Stop();  // drops the connection and refuses new ones
  ASSERT_TRUE(
      log.WaitFor("RabbitMQ.TryReconnect: connect err: dial tcp producer.fake:5672: "
                  "connect: network is unreachable",
                  2));
  EXPECT_EQ(producer_->Publish("lost"), kPublishFailedPrefix + kClosed);

  ASSERT_EQ(FakeBroker::Start(Address(), &broker_), "");
  ASSERT_TRUE(log.WaitFor("Producer reconnected"));
  EXPECT_EQ(producer_->Publish("back"), "");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"back"}));
}

// A send that arrives after a reconnection but before the event loop has put the new channel
// into confirm mode waits for that instead of failing. The event loop is held just before its
// setup by filling the pipe the logger writes "Producer reconnected" into.
TEST_F(ProducerTest, SendAfterReconnectionWaitsForTheNewChannelsSetup) {
  testing::LogPipe log;
  Start(300ms);
  broker_->DropConnections("restart");
  ASSERT_TRUE(log.WaitFor("retrying to reconnect"));
  log.Fill();
  ASSERT_TRUE(WaitUntil([&] { return rabbit_->Generation() == 2 && !rabbit_->IsClosed(); }));

  auto send = std::async(std::launch::async, [&] { return producer_->Publish("m"); });
  std::this_thread::sleep_for(200ms);  // room for a faulty send to publish on the bare channel
  EXPECT_EQ(broker_->Publishes(), 0u);
  log.Poll();  // drains the pipe: the event loop logs, runs setup, and the send proceeds
  EXPECT_EQ(send.get(), "");
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"m"}));
}

TEST_F(ProducerTest, NewProducerWaitsForTheFirstConnection) {
  broker_->Stop();
  rabbit_ = RabbitMQConnect(kHost, kPort, "user", "pass", true, 20ms);
  auto ready = std::async(std::launch::async, [&] { return NewProducer(rabbit_); });
  EXPECT_EQ(ready.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(FakeBroker::Start(Address(), &broker_), "");
  producer_ = ready.get();
  ASSERT_NE(producer_, nullptr);
  EXPECT_EQ(producer_->Publish("first"), "");
}

TEST_F(ProducerTest, OrderlyCloseEndsTheEventLoopWithoutReconnecting) {
  LogCapture log;
  Start();
  EXPECT_EQ(rabbit_->CloseWithConnection(), "");
  ASSERT_TRUE(log.WaitFor("Producer connection intentionally closed\n"));
  EXPECT_EQ(producer_->Publish("m"), kPublishFailedPrefix + kClosed);
  std::this_thread::sleep_for(100ms);  // several reconnection intervals
  EXPECT_EQ(broker_->OpenConnections(), 0u);
  EXPECT_EQ(log.Count("Producer reconnected"), 0u);
}

TEST_F(ProducerTest, OrderlyCloseBeforeTheFirstAnnouncementIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto rabbit = RabbitMQConnect(kHost, kPort, "user", "pass", true, 20ms);
        rabbit->NotifyConnectionEventChan().Receive();  // the status-1 event, taken early
        rabbit->CloseWithConnection();
        NewProducer(rabbit);
      },
      ::testing::ExitedWithCode(1),
      "Producer connection intentionally closed before consumer initialisation");
}

}  // namespace
}  // namespace vk::queue
