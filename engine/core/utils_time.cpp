/*
 * Provides the engine's timeval clock, conversions to 32-bit milliseconds, a sleep that resumes
 * after signals, and modular comparison of 16-bit sequence numbers. TimeNowJiffies reads the time
 * and passes it to TimeJiffiesAt, so both give the same session clock.
 */
#include "utils_time.h"

#include <cerrno>
#include <ctime>

void TimeNow(timeval* now) {
  gettimeofday(now, nullptr);
}

uint32_t TimeJiffiesAt(const timeval* now, const timeval* base) {
  if (!base) {
    // Absolute milliseconds, truncated to 32 bits by the cast.
    return static_cast<uint32_t>(static_cast<uint64_t>(now->tv_sec) * 1000u +
                                 static_cast<uint64_t>(now->tv_usec) / 1000u);
  }
  // Integer division truncates toward zero, which is what the session clock expects when the
  // microsecond difference is negative.
  int64_t ms = (static_cast<int64_t>(now->tv_sec) - base->tv_sec) * 1000 +
               (static_cast<int64_t>(now->tv_usec) - base->tv_usec) / 1000;
  // For base {10 s, 900000 us} and now {12 s, 100000 us}: 2 * 1000 + (-800000) / 1000 = 1200 ms.
  return static_cast<uint32_t>(ms);
}

uint32_t TimeNowJiffies(const timeval* base) {
  timeval now{};
  TimeNow(&now);
  return TimeJiffiesAt(&now, base);
}

int32_t TimeSubUsec(const timeval* a, const timeval* b) {
  // Unsigned arithmetic: the wrap is intended and must not be signed overflow.
  uint32_t sec = static_cast<uint32_t>(a->tv_sec) - static_cast<uint32_t>(b->tv_sec);
  uint32_t usec = static_cast<uint32_t>(a->tv_usec) - static_cast<uint32_t>(b->tv_usec);
  // For a = {5, 100}, b = {4, 999900}: sec = 1, usec wraps to 2^32 - 999800, and 1000000 plus that
  // wraps to 200.
  return static_cast<int32_t>(sec * 1000000u + usec);
}

void TimeAddUsec(timeval* t, int64_t usec) {
  int64_t total = static_cast<int64_t>(t->tv_usec) + usec;
  // Carries only on overflow: tv_usec 900000 plus 250000 gives 1150000, so tv_sec gains 1 and
  // tv_usec becomes 150000.
  if (total > 999999) {
    t->tv_sec += total / 1000000;
    total %= 1000000;
  }
  t->tv_usec = total;
}

void TimePartValue(const timeval* t, uint32_t* sec, uint32_t* usec) {
  if (sec)
    *sec = static_cast<uint32_t>(t->tv_sec);
  if (usec)
    *usec = static_cast<uint32_t>(t->tv_usec);
}

void TimeDelay(uint32_t usec) {
  timespec req{static_cast<time_t>(usec / 1000000u), static_cast<long>(usec % 1000000u) * 1000};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

namespace {
constexpr int kSeqnoWindow = 16382;
}

int seqnoCompare(uint32_t a, uint32_t b) {
  int x = static_cast<int>(a & 0xFFFFu);
  int y = static_cast<int>(b & 0xFFFFu);
  int d = x - y;
  // Outside the window the values are taken to have wrapped and the sign flips: compare(1, 65535)
  // gives d = -65534, so 65534 is returned and a counts as later.
  if (d < -kSeqnoWindow || d > kSeqnoWindow)
    return y - x;
  return d;
}

int seqnoOffset(uint32_t a, uint32_t b) {
  int x = static_cast<int>(a & 0xFFFFu);
  int y = static_cast<int>(b & 0xFFFFu);
  int d = x - y;
  if (d >= -kSeqnoWindow && d <= kSeqnoWindow)
    return d;
  // A wrapped difference is shifted by 65536: offset(10, 65530) gives d = -65520, and since y > x
  // the result is 16.
  return y < x ? d - 65536 : d + 65536;
}
