// Semaphores with timed waits and the token bucket, alone and shared between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "utils_sem.h"
#include "utils_token_bucket.h"

namespace {

// The semaphore starts with a count of zero, so every wait needs a matching post.
class SemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(os_sem_init(&sem_, 0, 0), 0); }
  void TearDown() override { os_sem_destroy(&sem_); }
  os_sem_t sem_ = nullptr;
};

TEST_F(SemaphoreTest, CountsPostsAndWaits) {
  EXPECT_EQ(os_sem_post(&sem_), 0);
  EXPECT_EQ(os_sem_post(&sem_), 0);
  EXPECT_EQ(os_sem_wait(&sem_), 0);
  // A timeout of 0 acts as a try-wait: it succeeds only while the count is positive.
  EXPECT_EQ(os_sem_wait_timeout(&sem_, 0), 0);
  EXPECT_EQ(os_sem_wait_timeout(&sem_, 0), -1);  // both posts consumed
}

TEST_F(SemaphoreTest, TimedWaitWithoutPostTimesOutAfterTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  // The timeout is in microseconds, so 1500000 is 1.5 s, and the clock check shows the call did
  // not return early.
  EXPECT_EQ(os_sem_wait_timeout(&sem_, 1500000), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1500000));
}

TEST_F(SemaphoreTest, TimedWaitReturnsWhenAnotherThreadPosts) {
  std::thread poster([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    os_sem_post(&sem_);
  });
  // The 30 s deadline is only an upper bound; the post after about 20 ms ends the wait.
  EXPECT_EQ(os_sem_wait_timeout(&sem_, 30000000), 0);
  poster.join();
}

// Three producers post 2000 times each, 6000 in all; two consumers drain until a 200 ms wait times
// out, and the total shows no post was lost or counted twice.
TEST_F(SemaphoreTest, EveryPostIsConsumedExactlyOnceAcrossThreads) {
  constexpr int kPerProducer = 2000;
  constexpr int kProducers = 3;
  std::atomic<int> consumed{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([this] {
      for (int i = 0; i < kPerProducer; ++i) os_sem_post(&sem_);
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([this, &consumed] {
      while (os_sem_wait_timeout(&sem_, 200000) == 0) consumed.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(consumed.load(), kPerProducer * kProducers);
}

// Destroy sets the holder to nullptr, after which every operation on it returns -1; init on a null
// holder fails and destroy on one does nothing.
TEST(Semaphore, DestroyClearsTheHolderAndMissingSemaphoresFail) {
  os_sem_t sem = nullptr;
  ASSERT_EQ(os_sem_init(&sem, 0, 1), 0);
  os_sem_destroy(&sem);
  EXPECT_EQ(sem, nullptr);
  EXPECT_EQ(os_sem_post(&sem), -1);
  EXPECT_EQ(os_sem_wait(&sem), -1);
  EXPECT_EQ(os_sem_wait_timeout(&sem, 10), -1);
  EXPECT_EQ(os_sem_init(nullptr, 0, 0), -1);
  os_sem_destroy(nullptr);
}

class TokenBucketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(token_bucket_init(&bucket_), 0); }
  // Without a bitrate the bucket is unlimited, as the unlimited test below shows.
  TokenBucket bucket_{};
};

TEST_F(TokenBucketTest, FirstUpdateOnlyRecordsTimeThenRefills) {
  // 8000 bit/s is 1000 bytes/s and the cap is five seconds' worth, 5000. Times are in
  // milliseconds: the first update only records 1000, and the second adds 1000 ms at 1 byte/ms,
  // 1000 tokens.
  token_bucket_set_bitrate(&bucket_, 8000);
  EXPECT_EQ(bucket_.capacity, 5000u);
  token_bucket_update(&bucket_, 1000);
  EXPECT_EQ(bucket_.tokens, 0u);
  EXPECT_EQ(bucket_.lastTime, 1000u);
  token_bucket_update(&bucket_, 2000);
  EXPECT_EQ(bucket_.tokens, 1000u);
  // Consume is all or nothing: asking 1001 of 1000 returns 0 and takes nothing, while can_consume
  // reports the amount without deducting it.
  EXPECT_EQ(token_bucket_consume(&bucket_, 1001), 0);
  EXPECT_EQ(bucket_.tokens, 1000u);
  EXPECT_EQ(token_bucket_can_consume(&bucket_, 1000), 1000);
  EXPECT_EQ(bucket_.tokens, 1000u);
  EXPECT_EQ(token_bucket_consume(&bucket_, 1000), 1000);
  EXPECT_EQ(bucket_.tokens, 0u);
}

TEST_F(TokenBucketTest, RefillStopsAtTheCapButMayOvershootByOneRefill) {
  token_bucket_set_bitrate(&bucket_, 8000);  // 1000 bytes per second, cap 5000
  uint32_t now = 1000;
  token_bucket_update(&bucket_, now);
  for (int i = 0; i < 5; ++i) token_bucket_update(&bucket_, now += 1000);
  EXPECT_EQ(bucket_.tokens, 5000u);
  token_bucket_update(&bucket_, now += 1000);
  EXPECT_EQ(bucket_.tokens, 5000u);  // at the cap: no refill

  // The cap is checked before refilling, not after: at 5000 nothing is added, but from 4500 a
  // whole 1000 is added, reaching 5500.
  bucket_.tokens = 4500;  // below the cap: one whole refill is added
  token_bucket_update(&bucket_, now += 1000);
  EXPECT_EQ(bucket_.tokens, 5500u);
}

TEST_F(TokenBucketTest, ClockGoingBackwardsAddsNothingButMovesLastTime) {
  token_bucket_set_bitrate(&bucket_, 8000);
  token_bucket_update(&bucket_, 5000);
  // An earlier time adds nothing but still becomes lastTime, so the next refill counts from 4000.
  token_bucket_update(&bucket_, 4000);
  EXPECT_EQ(bucket_.tokens, 0u);
  EXPECT_EQ(bucket_.lastTime, 4000u);
}

TEST_F(TokenBucketTest, RefillIsComputedIn64Bits) {
  // 10 Gbit/s is 1.25e9 bytes/s; over 1000 ms the product 1000 x 1.25e9 exceeds 32 bits, while the
  // result 1250000000 itself fits in a uint32.
  token_bucket_set_bitrate(&bucket_, 10000000000ull);  // 10 Gbit/s
  token_bucket_update(&bucket_, 1);
  token_bucket_update(&bucket_, 1001);
  EXPECT_EQ(bucket_.tokens, 1250000000u);
}

TEST_F(TokenBucketTest, SetBitrateKeepsTokens) {
  bucket_.tokens = 777;
  // 16000 bit/s is 2000 bytes/s, giving a cap of 10000; the tokens already held are left as they
  // are.
  token_bucket_set_bitrate(&bucket_, 16000);
  EXPECT_EQ(bucket_.tokens, 777u);
  EXPECT_EQ(bucket_.capacity, 10000u);
}

TEST_F(TokenBucketTest, UnlimitedAllowsAnyPositiveRequestWithoutCounting) {
  // With no bitrate set, any positive request is granted in full and tokens stay at 0.
  EXPECT_EQ(token_bucket_consume(&bucket_, 123456789), 123456789);
  EXPECT_EQ(bucket_.tokens, 0u);
  EXPECT_EQ(token_bucket_can_consume(&bucket_, 1), 1);
}

TEST_F(TokenBucketTest, InvalidRequests) {
  // Zero or negative amounts and a null bucket are rejected with -1 by every function.
  EXPECT_EQ(token_bucket_consume(&bucket_, 0), -1);
  EXPECT_EQ(token_bucket_consume(&bucket_, -5), -1);
  EXPECT_EQ(token_bucket_consume(nullptr, 5), -1);
  EXPECT_EQ(token_bucket_can_consume(nullptr, 5), -1);
  EXPECT_EQ(token_bucket_update(nullptr, 5), -1);
  EXPECT_EQ(token_bucket_set_bitrate(nullptr, 5), -1);
  EXPECT_EQ(token_bucket_init(nullptr), -1);
}

// The bucket is guarded by its owner's lock: a refilling thread and two senders never spend
// more than was refilled.
TEST_F(TokenBucketTest, SharedUnderItsOwnersLockNeverOverspends) {
  std::mutex lock;
  token_bucket_set_bitrate(&bucket_, 8000000);  // 1000 bytes per millisecond
  // The first update only records the time, so the bucket starts empty and every token comes from
  // the refiller.
  token_bucket_update(&bucket_, 1);
  std::atomic<bool> done{false};
  std::atomic<int64_t> spent{0};
  // A plain integer suffices: it is written only under the lock and read only after the join.
  uint64_t refilled = 0;
  std::thread refiller([&] {
    for (uint32_t now = 2; now < 500; ++now) {
      std::lock_guard<std::mutex> guard(lock);
      uint64_t before = bucket_.tokens;
      token_bucket_update(&bucket_, now);
      // Measuring the change, rather than assuming 1000 per step, accounts for the 5000-byte cap.
      refilled += bucket_.tokens - before;
    }
    done = true;
  });
  auto sender = [&] {
    while (!done) {
      std::lock_guard<std::mutex> guard(lock);
      // A bucket short of 300 returns 0, so nothing is added to spent.
      int64_t got = token_bucket_consume(&bucket_, 300);
      if (got > 0)
        spent += got;
    }
  };
  std::thread s1(sender), s2(sender);
  refiller.join();
  s1.join();
  s2.join();
  // Everything refilled was either spent or is still in the bucket.
  EXPECT_EQ(static_cast<uint64_t>(spent.load()) + bucket_.tokens, refilled);
}

}  // namespace
