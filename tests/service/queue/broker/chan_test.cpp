#include "queue/broker/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "test_util.h"

namespace vk::queue {
namespace {

using namespace std::chrono_literals;

TEST(BrokerChanTest, SendWaitsForRoomWhenFull) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);  // room for a faulty Send to return early
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(BrokerChanTest, CloseFailsWaitingSenderAndDrainsBeforeEnd) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(7));
  auto blocked = std::async(std::launch::async, [&] { return ch.Send(8); });
  ch.Close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(ch.Send(9));
  EXPECT_EQ(ch.Receive(), 7);  // buffered values survive the close
  EXPECT_EQ(ch.Receive(), std::nullopt);
  int out = 0;
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 1s, &out), RecvStatus::kClosed);
}

TEST(BrokerChanTest, CloseWakesWaitingReceiver) {
  Chan<int> ch(1);
  auto waiting = std::async(std::launch::async, [&] { return ch.Receive(); });
  ch.Close();
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(BrokerChanTest, ReceiveUntilTimesOutWhenEmpty) {
  Chan<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 20ms, &out), RecvStatus::kTimeout);
  ch.TrySend(3);
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 20ms, &out), RecvStatus::kValue);
  EXPECT_EQ(out, 3);
}

TEST(BrokerChanTest, UnboundedNeverRefuses) {
  Chan<int> ch(Chan<int>::kUnbounded);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.TrySend(i));
  EXPECT_EQ(ch.Size(), 1000u);
  EXPECT_EQ(ch.Receive(), 0);  // first in, first out
}

TEST(BrokerChanTest, StopTokenEndsWaits) {
  Chan<int> full(1);
  full.Send(1);
  Chan<int> empty(1);
  std::stop_source stop;
  auto send = std::async(std::launch::async, [&] { return full.Send(2, stop.get_token()); });
  auto recv = std::async(std::launch::async, [&] { return empty.Receive(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(send.get());
  EXPECT_EQ(recv.get(), std::nullopt);
  EXPECT_FALSE(full.IsClosed());
}

}  // namespace
}  // namespace vk::queue
