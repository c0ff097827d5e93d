// Clocks, sleep, 16-bit sequence arithmetic and byte order.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "byteorder.h"
#include "utils_time.h"

namespace {

// One row type serves both tables: the two sequence numbers and the expected result.
struct SeqCase {
  uint32_t a;
  uint32_t b;
  int expected;
};

class SeqnoCompareTest : public ::testing::TestWithParam<SeqCase> {};

// The table shows the magnitude is the plain difference of the 16-bit values and the sign flips
// once that difference reaches 16383: 16382 vs 0 gives +16382, 0 vs 16383 gives +16383, and 1 vs
// 65535 gives +65534.
TEST_P(SeqnoCompareTest, SignTellsWhichIsLater) {
  const SeqCase& c = GetParam();
  EXPECT_EQ(seqnoCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// The last row reduces 65541 to 5, giving the same 2 as 5 vs 3.
INSTANTIATE_TEST_SUITE_P(Cases, SeqnoCompareTest,
                         ::testing::Values(SeqCase{5, 3, 2}, SeqCase{3, 5, -2},
                                           SeqCase{1, 65535, 65534},   // 1 is later, across wrap
                                           SeqCase{65535, 1, -65534},  // 65535 is earlier
                                           SeqCase{0, 16383, 16383},   // outside the window
                                           SeqCase{16382, 0, 16382},   // window edge
                                           SeqCase{7, 7, 0},
                                           SeqCase{65536 + 5, 3, 2}));  // taken modulo 65536

class SeqnoOffsetTest : public ::testing::TestWithParam<SeqCase> {};

// The offset is the short way round the 16-bit circle: 0 from 65535 is 1 and 65535 from 1 is -2;
// the last row's 131071 reduces to 65535.
TEST_P(SeqnoOffsetTest, DistanceAcrossTheWrap) {
  const SeqCase& c = GetParam();
  EXPECT_EQ(seqnoOffset(c.a, c.b), c.expected) << c.a << " from " << c.b;
}

INSTANTIATE_TEST_SUITE_P(Cases, SeqnoOffsetTest,
                         ::testing::Values(SeqCase{0, 65535, 1}, SeqCase{100, 100, 0},
                                           SeqCase{1, 65535, 2}, SeqCase{65535, 1, -2},
                                           SeqCase{16382, 0, 16382}, SeqCase{0, 16382, -16382},
                                           SeqCase{65535 + 65536, 1, -2}));

timeval Tv(int64_t sec, int64_t usec) {
  timeval tv{};
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  return tv;
}

// Integer division truncates -998.9 to -998, giving 2 ms; rounding down would give 1.
TEST(TimeJiffies, WithBaseTruncatesTheMicrosecondPartTowardZero) {
  timeval base = Tv(1, 999000);
  timeval now = Tv(2, 100);
  // 1000 + (100 - 999000) / 1000 = 1000 - 998
  EXPECT_EQ(TimeJiffiesAt(&now, &base), 2u);
}

// Without a base the result is absolute milliseconds, 5000000 x 1000 + 123 = 5000000123, cut to 32
// bits.
TEST(TimeJiffies, WithoutBaseWrapsAt32Bits) {
  timeval now = Tv(5000000, 123456);
  EXPECT_EQ(TimeJiffiesAt(&now, nullptr), static_cast<uint32_t>(5000000123ull));
}

TEST(TimeJiffies, NowWithBaseCountsFromTheBase) {
  timeval base{};
  TimeNow(&base);
  // Backdating the base by 3 s makes the elapsed milliseconds at least 3000.
  base.tv_sec -= 3;  // three seconds ago
  uint32_t elapsed = TimeNowJiffies(&base);
  EXPECT_GE(elapsed, 3000u);
  EXPECT_LT(elapsed, 3000u + 600000u);  // a clock step of ten minutes would be absurd
}

TEST(TimeSubUsec, DifferenceAndWrap) {
  timeval a = Tv(3, 0), b = Tv(1, 500000);
  EXPECT_EQ(TimeSubUsec(&a, &b), 1500000);
  EXPECT_EQ(TimeSubUsec(&b, &a), -1500000);
  timeval big = Tv(5000, 0), zero = Tv(0, 0);
  // 5000 s is 5e9 microseconds, beyond int32, so the result wraps to 5e9 - 2^32.
  EXPECT_EQ(TimeSubUsec(&big, &zero), static_cast<int32_t>(5000000000ll - 4294967296ll));
}

struct AddCase {
  timeval start;
  int64_t usec;
  timeval expected;
};

TEST(TimeAddUsec, CarriesWholeSeconds) {
  // 800000 + 1500000 microseconds make 2300000, which carries 2 s and leaves 300000.
  const AddCase cases[] = {
      {Tv(0, 800000), 1500000, Tv(2, 300000)},
      {Tv(1, 0), 999999, Tv(1, 999999)},
      {Tv(0, 0), 1000000, Tv(1, 0)},
      {Tv(7, 999999), 1, Tv(8, 0)},
  };
  for (const AddCase& c : cases) {
    timeval t = c.start;
    TimeAddUsec(&t, c.usec);
    EXPECT_EQ(t.tv_sec, c.expected.tv_sec) << c.usec;
    EXPECT_EQ(t.tv_usec, c.expected.tv_usec) << c.usec;
  }
}

TEST(TimePartValue, BothParts) {
  timeval t = Tv(12, 345);
  uint32_t sec = 0, usec = 0;
  TimePartValue(&t, &sec, &usec);
  EXPECT_EQ(sec, 12u);
  EXPECT_EQ(usec, 345u);
}

// An empty handler lets SIGUSR1 interrupt the sleep without ending the process.
void IgnoreSignal(int) {}

TEST(TimeDelay, InterruptedSleepContinues) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: nanosleep returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // The signal is aimed at this thread, the one inside TimeDelay, rather than at any thread of the
  // process.
  pthread_t sleeper = pthread_self();
  auto start = std::chrono::steady_clock::now();
  std::thread interrupter([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(sleeper, SIGUSR1);
  });
  // The signal arrives about 20 ms into the 150 ms; the elapsed check shows TimeDelay sleeps out
  // the remainder instead of returning early.
  TimeDelay(150000);
  auto slept = std::chrono::steady_clock::now() - start;
  interrupter.join();
  // The previous handler is restored so later tests see the usual SIGUSR1 behaviour.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, std::chrono::microseconds(150000));
}

TEST(ByteOrder, Htonl64IsNetworkOrderAndItsOwnInverse) {
  uint64_t v = 0x0102030405060708ull;
  uint64_t n = htonl64(v);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&n);
  // Network order is big-endian, so the bytes 01 to 08 appear in memory order on any host.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1);
  EXPECT_EQ(ntohl64(htonl64(v)), v);
}

TEST(ByteOrder, PutAndGetBothEndians) {
  uint8_t buf[8];
  PutBe64(buf, 0x1122334455667788ull);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(buf[7], 0x88);
  EXPECT_EQ(GetBe64(buf), 0x1122334455667788ull);
  EXPECT_EQ(GetBe32(buf), 0x11223344u);
  // Bytes 6 and 7 hold 0x77 and 0x88 after the big-endian store.
  EXPECT_EQ(GetBe16(buf + 6), 0x7788);
  PutLe64(buf, 0x1122334455667788ull);
  EXPECT_EQ(buf[0], 0x88);
  EXPECT_EQ(GetLe64(buf), 0x1122334455667788ull);
  // After the little-endian store, bytes 4 to 7 are 44 33 22 11, read back as 0x11223344.
  EXPECT_EQ(GetLe32(buf + 4), 0x11223344u);
  EXPECT_EQ(GetLe16(buf), 0x7788);
}

}  // namespace
