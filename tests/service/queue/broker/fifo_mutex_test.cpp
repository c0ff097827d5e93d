#include "queue/broker/fifo_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_util.h"

namespace vk::queue {
namespace {

TEST(FifoMutex, WaitersAcquireInArrivalOrder) {
  FifoMutex mu;
  std::mutex order_mu;
  std::vector<int> order;
  mu.lock();
  std::vector<std::thread> threads;
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      mu.lock();
      {
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      mu.unlock();
    });
    // The next thread starts only once this one is queued, so arrival order is 0, 1, 2, …
    ASSERT_TRUE(testing::WaitUntil([&] { return mu.Waiting() == static_cast<size_t>(i + 1); },
                                   std::chrono::seconds(10)));
  }
  mu.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> want(kThreads);
  for (int i = 0; i < kThreads; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(mu.Waiting(), 0u);
}

TEST(FifoMutex, ExcludesUnderContention) {
  FifoMutex mu;
  int inside = 0;
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard lock(mu);
        EXPECT_EQ(++inside, 1);
        ++counter;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace vk::queue
