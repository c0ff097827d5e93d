// Socket send/receive with retry and the session-id source.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils_sock.h"

namespace {

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, SendThenReceive) {
  const char msg[] = "datagram";
  EXPECT_EQ(sock_send(fds_[0], msg, sizeof msg, 0), static_cast<ssize_t>(sizeof msg));
  char buf[64] = {};
  EXPECT_EQ(sock_recv(fds_[1], buf, sizeof buf, 0), static_cast<ssize_t>(sizeof msg));
  EXPECT_STREQ(buf, msg);
}

TEST_F(SocketPair, ReceiveRetriesWhileItWouldBlock) {
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    send(fds_[0], "late", 4, 0);
  });
  char buf[16] = {};
  // MSG_DONTWAIT fails with EAGAIN until the datagram arrives; sock_recv keeps trying.
  EXPECT_EQ(sock_recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT), 4);
  sender.join();
  EXPECT_EQ(std::string(buf, 4), "late");
}

TEST_F(SocketPair, OtherFailuresAreReturned) {
  EXPECT_EQ(sock_send(-1, "x", 1, 0), -1);
  char buf[4];
  EXPECT_EQ(sock_recv(-1, buf, sizeof buf, 0), -1);
}

TEST(RandomUint, NeverZeroAndBelow2To31) {
  for (int i = 0; i < 100000; ++i) {
    uint32_t id = random_uint();
    ASSERT_NE(id, 0u);
    ASSERT_LE(id, 0x7FFFFFFFu);
  }
}

// Sessions created at the same moment on several threads must not share ids.
TEST(RandomUint, ConcurrentDrawsAreDistinct) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 1000;
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(random_uint());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> unique;
  for (const auto& ids : drawn) unique.insert(ids.begin(), ids.end());
  // 8000 draws from 2^31 values collide with probability about 1.5 %; allow one.
  EXPECT_GE(unique.size(), static_cast<size_t>(kThreads * kDraws - 1));
}

}  // namespace
