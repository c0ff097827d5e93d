// The network client, the connection object and the producer against the real broker on
// 127.0.0.1:5672 (scripts/rabbitmq.sh start). Failures of the broker are staged through a TCP
// forwarder, so these tests never disturb the broker or its other users.
#include <amqp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>

#include "broker_admin.h"
#include "queue/broker/amqp_client.h"
#include "queue/broker/producer.h"
#include "tcp_proxy.h"
#include "test_util.h"

namespace vk::queue {
namespace {

using namespace std::chrono_literals;
using testing::BrokerAdmin;
using testing::LogCapture;
using testing::TcpProxy;
using testing::WaitUntil;

const std::string kClosed = "Exception (504) Reason: \"channel/connection is not open\"";

// A body no other run or test publishes.
std::string UniqueBody(const std::string& tag) {
  static int n = 0;
  std::ostringstream s;
  s << "vk-" << tag << "-" << ::getpid() << "-" << ++n << "-"
    << std::chrono::steady_clock::now().time_since_epoch().count();
  return s.str() + std::string("\0\xff\n", 3);
}

class RealBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::BrokerReachable()) {
      GTEST_SKIP() << "no broker on 127.0.0.1:5672; start one with scripts/rabbitmq.sh start";
    }
  }
  void TearDown() override {
    if (rabbit_)
      rabbit_->Shutdown();
    producer_.reset();
  }
  void Start(const std::string& host, int port) {
    rabbit_ = RabbitMQConnect(host, port, "guest", "guest", false, 100ms);
    producer_ = NewProducer(rabbit_);
    ASSERT_NE(producer_, nullptr);
  }

  std::shared_ptr<RabbitMQ> rabbit_;
  std::shared_ptr<Producer> producer_;
};

TEST_F(RealBrokerTest, ConfirmedMessageReachesTheDurableQueueWithItsProperties) {
  BrokerAdmin admin;
  ASSERT_EQ(admin.error(), "");
  ASSERT_EQ(admin.Declare("archive_queue", true), "");  // may not exist yet on a new broker
  ASSERT_EQ(admin.Purge("archive_queue"), "");

  Start("", 0);  // the defaults: 127.0.0.1:5672
  const std::string body = UniqueBody("e2e");
  EXPECT_EQ(producer_->Publish(body), "");

  testing::ReceivedMessage got;
  ASSERT_TRUE(admin.Take("archive_queue", body, &got));
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.contentType, "text/plain");
  EXPECT_EQ(got.deliveryMode, 2);
  EXPECT_EQ(got.flags,
            static_cast<uint32_t>(AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG));
  // A non-durable declaration of the same name is refused only when the queue is durable.
  EXPECT_NE(admin.Declare("archive_queue", false).find("406 PRECONDITION_FAILED"),
            std::string::npos);
}

TEST_F(RealBrokerTest, ReturnedMessageIsReportedWithItsConfirmation) {
  std::shared_ptr<AmqpConnection> conn;
  ASSERT_EQ(DialAmqp("amqp://guest:guest@127.0.0.1:5672", DialOptions{}, &conn), "");
  std::shared_ptr<AmqpChannel> ch;
  ASSERT_EQ(conn->OpenChannel(&ch), "");
  ASSERT_EQ(ch->Confirm(false), "");
  auto confirms =
      ch->NotifyPublish(std::make_shared<Chan<Confirmation>>(Chan<Confirmation>::kUnbounded));
  const std::string nowhere = "vk-no-such-queue-" + std::to_string(::getpid());
  PublishOptions mandatory;
  mandatory.mandatory = true;
  uint64_t tag = 0;
  ASSERT_EQ(ch->Publish("", nowhere, "lost", mandatory, &tag), "");
  EXPECT_EQ(tag, 1u);
  ASSERT_EQ(ch->Publish("", nowhere, "dropped", PublishOptions{}, &tag), "");
  EXPECT_EQ(tag, 2u);

  auto first = confirms->Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->DeliveryTag, 1u);
  EXPECT_TRUE(first->Returned);
  auto second = confirms->Receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->DeliveryTag, 2u);
  EXPECT_TRUE(second->Ack);
  EXPECT_FALSE(second->Returned);
  EXPECT_EQ(conn->Close(), "");
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(confirms->Receive(), std::nullopt);  // the channel's end closes its queue
}

TEST_F(RealBrokerTest, ChannelClosedByTheBrokerEndsTheConnectionWithItsError) {
  std::shared_ptr<AmqpConnection> conn;
  ASSERT_EQ(DialAmqp("amqp://guest:guest@127.0.0.1:5672", DialOptions{}, &conn), "");
  auto errors = std::make_shared<Chan<AmqpError>>(1);
  conn->NotifyClose(errors);
  std::shared_ptr<AmqpChannel> ch;
  ASSERT_EQ(conn->OpenChannel(&ch), "");
  ASSERT_EQ(ch->Publish("vk-no-such-exchange", "k", "x", PublishOptions{}, nullptr), "");
  auto err = errors->Receive();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(),
            "Exception (404) Reason: \"NOT_FOUND - no exchange 'vk-no-such-exchange' in vhost "
            "'/'\"");
  EXPECT_EQ(errors->Receive(), std::nullopt);
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(ch->Publish("", "k", "x", PublishOptions{}, nullptr), kClosed);
}

TEST_F(RealBrokerTest, RefusedLoginIsReportedWithoutThePassword) {
  std::shared_ptr<AmqpConnection> conn;
  std::string err = DialAmqp("amqp://guest:not-the-password@127.0.0.1:5672", DialOptions{}, &conn);
  EXPECT_NE(err.find("Exception (403) Reason: \"ACCESS_REFUSED"), std::string::npos) << err;
  EXPECT_EQ(err.find("not-the-password"), std::string::npos);
}

TEST_F(RealBrokerTest, OrderlyCloseStopsTheProducerAndLaterSendsFail) {
  LogCapture log;
  Start("127.0.0.1", testing::kBrokerPort);
  EXPECT_EQ(rabbit_->CloseWithConnection(), "");
  ASSERT_TRUE(log.WaitFor("Producer connection intentionally closed\n"));
  EXPECT_TRUE(rabbit_->IsClosed());
  EXPECT_EQ(producer_->Publish("late"), kPublishFailedPrefix + kClosed);
}

TEST_F(RealBrokerTest, ConnectionClosedByTheBrokerIsLoggedAndReestablished) {
  TcpProxy proxy(testing::kBrokerPort);  // to tell this test's connection from others
  proxy.Up();
  LogCapture log;
  Start("127.0.0.1", proxy.port());
  ASSERT_EQ(producer_->Publish(UniqueBody("before-close")), "");

  ASSERT_EQ(proxy.UpstreamPorts().size(), 1u);
  const std::string peer = std::to_string(proxy.UpstreamPorts()[0]);
  std::string pid;
  std::istringstream rows(testing::Ctl("list_connections --silent pid peer_port"));
  for (std::string p, port; rows >> p >> port;) {
    if (port == peer)
      pid = p;
  }
  if (pid.empty())
    GTEST_SKIP() << "rabbitmqctl cannot list this test's connection";
  ASSERT_NE(testing::Ctl("close_connection '" + pid + "' 'vk test'"), "");

  ASSERT_TRUE(log.WaitFor(
      "Producer connection closed with err: Exception (320) Reason: \"CONNECTION_FORCED - vk "
      "test\", retrying to reconnect\n"));
  ASSERT_TRUE(log.WaitFor("Producer reconnected\n"));
  EXPECT_EQ(producer_->Publish(UniqueBody("after-close")), "");
}

TEST_F(RealBrokerTest, BrokerGoingAwayIsRetriedUntilItIsBack) {
  TcpProxy proxy(testing::kBrokerPort);
  proxy.Up();
  LogCapture log;
  Start("127.0.0.1", proxy.port());
  ASSERT_EQ(producer_->Publish(UniqueBody("before-outage")), "");

  proxy.Down();
  ASSERT_TRUE(log.WaitFor("Producer connection closed with err: Exception (501) Reason: "));
  const std::string refused =
      "RabbitMQ.TryReconnect: connect err: dial tcp 127.0.0.1:" + std::to_string(proxy.port()) +
      ": connect: Connection refused";
  ASSERT_TRUE(log.WaitFor(refused, 2));
  EXPECT_EQ(producer_->Publish("during-outage"), kPublishFailedPrefix + kClosed);

  proxy.Up();
  ASSERT_TRUE(log.WaitFor("Producer reconnected\n"));
  EXPECT_EQ(producer_->Publish(UniqueBody("after-outage")), "");
  EXPECT_EQ(log.Count("Producer connection closed with err"), 1u);
  EXPECT_EQ(log.Text().find("guest@"), std::string::npos);
}

TEST_F(RealBrokerTest, NewProducerWaitsUntilTheBrokerIsReachable) {
  TcpProxy proxy(testing::kBrokerPort);  // not up yet: the broker looks down
  LogCapture log;
  rabbit_ = RabbitMQConnect("127.0.0.1", proxy.port(), "guest", "guest", false, 100ms);
  EXPECT_EQ(log.Count("RabbitMQConnect: connect err: dial tcp 127.0.0.1:" +
                      std::to_string(proxy.port()) + ": connect: Connection refused"),
            1u);
  auto ready = std::async(std::launch::async, [&] { return NewProducer(rabbit_); });
  ASSERT_TRUE(log.WaitFor("RabbitMQ.TryReconnect: connect err: ", 2));
  EXPECT_EQ(ready.wait_for(0ms), std::future_status::timeout);
  proxy.Up();
  producer_ = ready.get();
  ASSERT_NE(producer_, nullptr);
  EXPECT_EQ(producer_->Publish(UniqueBody("first")), "");
}

// A broker that goes silent without closing anything is given up after two heartbeat
// intervals (the heartbeat is 10 s, so this test takes about 20 s).
TEST_F(RealBrokerTest, SilentBrokerIsDetectedByMissedHeartbeats) {
  TcpProxy proxy(testing::kBrokerPort);
  proxy.Up();
  LogCapture log;
  Start("127.0.0.1", proxy.port());
  proxy.Freeze();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return log.Count(
                   "Producer connection closed with err: Exception (501) Reason: "
                   "\"heartbeat timeout, connection closed\"") == 1;
      },
      60s));
  proxy.Down();
  proxy.Up();
  ASSERT_TRUE(log.WaitFor("Producer reconnected\n"));
  EXPECT_EQ(producer_->Publish(UniqueBody("after-silence")), "");
}

// Stops and restarts the broker application itself, which cuts every client of the broker;
// run it only when nothing else uses the broker: VK_BROKER_RESTART_TEST=1.
TEST_F(RealBrokerTest, BrokerRestartIsSurvived) {
  if (std::getenv("VK_BROKER_RESTART_TEST") == nullptr) {
    GTEST_SKIP() << "restarts the shared broker; set VK_BROKER_RESTART_TEST=1 to run";
  }
  LogCapture log;
  Start("127.0.0.1", testing::kBrokerPort);
  ASSERT_NE(testing::Ctl("stop_app"), "");
  ASSERT_TRUE(
      log.WaitFor("Producer connection closed with err: Exception (320) Reason: "
                  "\"CONNECTION_FORCED - broker forced connection closure"));
  ASSERT_TRUE(log.WaitFor("RabbitMQ.TryReconnect: connect err: "));
  ASSERT_NE(testing::Ctl("start_app"), "");
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Producer reconnected\n") == 1; }, 60s));
  EXPECT_EQ(producer_->Publish(UniqueBody("after-restart")), "");
}

}  // namespace
}  // namespace vk::queue
