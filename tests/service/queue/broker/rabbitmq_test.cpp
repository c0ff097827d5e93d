// The connection object against the in-process fake broker.
#include "queue/broker/rabbitmq.h"

#include <gtest/gtest.h>

#include "queue/broker/address.h"
#include "queue/broker/fake_broker.h"
#include "test_util.h"

namespace vk::queue {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

std::optional<ConnectionEvent> NextEvent(RabbitMQ& r) {
  ConnectionEvent ev;
  if (r.NotifyConnectionEventChan().ReceiveUntil(std::chrono::steady_clock::now() + 20s, &ev) !=
      RecvStatus::kValue) {
    return std::nullopt;
  }
  return ev;
}

class RabbitMQFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(FakeBroker::Start(AmqpAddressFor(kHost, kPort, "user", "pass"), &broker_), "");
  }
  void TearDown() override {
    if (rabbit_)
      rabbit_->Shutdown();
    broker_->Stop();
  }
  // Connects and takes the first announcement.
  void Connect() {
    rabbit_ = RabbitMQConnect(kHost, kPort, "user", "pass", true, 20ms);
    auto ev = NextEvent(*rabbit_);
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(ev->StatusCode, kStatusConnected);
  }

  static constexpr const char* kHost = "fake-broker.test";
  static constexpr int kPort = 5672;
  std::shared_ptr<FakeBroker> broker_;
  std::shared_ptr<RabbitMQ> rabbit_;
};

TEST(RabbitMQDefaultsTest, EmptyHostAndZeroPortDialLocalDefaultsAndDeclareDurableQueue) {
  std::shared_ptr<FakeBroker> broker;
  ASSERT_EQ(FakeBroker::Start("amqp://user:pass@127.0.0.1:5672", &broker), "");
  auto rabbit = RabbitMQConnect("", 0, "user", "pass", true, 0ms);
  auto ev = NextEvent(*rabbit);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->StatusCode, kStatusConnected);
  EXPECT_FALSE(ev->Err.has_value());
  RabbitMQConfig cfg = rabbit->Config();
  EXPECT_EQ(cfg.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Port, 5672);
  EXPECT_EQ(cfg.QueueName, "archive_queue");
  EXPECT_EQ(cfg.reconnectInterval, 5s);
  EXPECT_FALSE(rabbit->IsClosed());
  std::optional<FakeQueueInfo> q = broker->Queue("archive_queue");
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->Options.durable);
  EXPECT_FALSE(q->Options.autoDelete);
  EXPECT_FALSE(q->Options.exclusive);
  EXPECT_EQ(rabbit->Queue().Name, "archive_queue");
  rabbit->Shutdown();
}

TEST_F(RabbitMQFakeTest, UnregisteredAddressIsRetriedAndLoggedUntilTheBrokerAppears) {
  LogCapture log;
  rabbit_ = RabbitMQConnect(kHost, 5999, "user", "pass", true, 20ms);
  const std::string unreachable = "dial tcp fake-broker.test:5999: connect: network is unreachable";
  EXPECT_EQ(log.Count("RabbitMQConnect: connect err: " + unreachable), 1u);
  ASSERT_TRUE(log.WaitFor("RabbitMQ.TryReconnect: connect err: " + unreachable, 3));
  EXPECT_TRUE(rabbit_->IsClosed());

  std::shared_ptr<FakeBroker> late;
  ASSERT_EQ(FakeBroker::Start(AmqpAddressFor(kHost, 5999, "user", "pass"), &late), "");
  auto ev = NextEvent(*rabbit_);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->StatusCode, kStatusConnected);
  EXPECT_FALSE(rabbit_->IsClosed());
  EXPECT_EQ(log.Text().find("pass@"), std::string::npos);  // the address is never logged
  rabbit_->Shutdown();
  late->Stop();
}

TEST_F(RabbitMQFakeTest, LossByTheBrokerAnnouncesClosedWithItsError) {
  Connect();
  broker_->DropConnections("maintenance");
  auto ev = NextEvent(*rabbit_);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->StatusCode, kStatusClosed);
  ASSERT_TRUE(ev->Err.has_value());
  EXPECT_EQ(ev->Err->Text(), "Exception (320) Reason: \"CONNECTION_FORCED - maintenance\"");
  EXPECT_TRUE(rabbit_->IsClosed());
  EXPECT_EQ(rabbit_->Publish("", "archive_queue", "x", {}),
            "Exception (504) Reason: \"channel/connection is not open\"");
}

TEST_F(RabbitMQFakeTest, OrderlyCloseAnnouncesClosedWithoutError) {
  Connect();
  EXPECT_EQ(rabbit_->CloseWithConnection(), "");
  auto ev = NextEvent(*rabbit_);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->StatusCode, kStatusClosed);
  EXPECT_FALSE(ev->Err.has_value());
  EXPECT_TRUE(rabbit_->IsClosed());
  EXPECT_EQ(broker_->OpenConnections(), 0u);
}

TEST_F(RabbitMQFakeTest, TryReconnectAfterLossAnnouncesTheNewConnection) {
  Connect();
  broker_->DropConnections("restart");
  ASSERT_EQ(NextEvent(*rabbit_)->StatusCode, kStatusClosed);
  rabbit_->TryReconnect();
  auto ev = NextEvent(*rabbit_);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->StatusCode, kStatusConnected);
  EXPECT_EQ(rabbit_->Generation(), 2u);
  EXPECT_EQ(rabbit_->Publish("", "archive_queue", "again", {}), "");
  EXPECT_EQ(broker_->Messages("archive_queue").size(), 1u);
}

TEST_F(RabbitMQFakeTest, MismatchedExistingQueueIsRetried) {
  // An existing non-durable queue of the same name makes the declaration fail every time.
  std::shared_ptr<AmqpConnection> conn;
  ASSERT_EQ(DialFake(broker_->Address(), &conn), "");
  std::shared_ptr<AmqpChannel> ch;
  ASSERT_EQ(conn->OpenChannel(&ch), "");
  ASSERT_EQ(ch->QueueDeclare("archive_queue", QueueOptions{}, nullptr), "");
  LogCapture log;
  rabbit_ = RabbitMQConnect(kHost, kPort, "user", "pass", true, 20ms);
  EXPECT_EQ(log.Count("RabbitMQConnect: connect err: Exception (406) Reason: "
                      "\"PRECONDITION_FAILED - inequivalent arg for queue 'archive_queue'\""),
            1u);
  EXPECT_TRUE(log.WaitFor("RabbitMQ.TryReconnect: connect err: Exception (406)", 2));
}

struct MissingCredentials {
  const char* user;
  const char* password;
};

TEST(RabbitMQDeathTest, MissingCredentialsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (MissingCredentials c : {MissingCredentials{"", "pass"}, MissingCredentials{"user", ""}}) {
    EXPECT_EXIT(RabbitMQConnect("127.0.0.1", 5672, c.user, c.password, true, 10ms),
                ::testing::ExitedWithCode(1),
                "^[0-9/]+ [0-9:]+ RabbitMQConnect: connect err: missing username/password\n$");
  }
}

}  // namespace
}  // namespace vk::queue
