// Engine clocks and 16-bit sequence-number arithmetic.
//
// Times are wall-clock struct timeval values (64-bit seconds and microseconds). The session
// clock (TimeNowJiffies with a base) is unsigned 32-bit milliseconds since the session's
// startTime and wraps at 2^32.
#pragma once

#include <sys/time.h>

#include <cstdint>

// The current wall-clock time.
void TimeNow(timeval* now);

// Milliseconds: without a base, seconds * 1000 + microseconds / 1000 of now (wrapping at 2^32);
// with a base, (now - base) in milliseconds, the microsecond part truncated toward zero.
uint32_t TimeNowJiffies(const timeval* base);

// Same as TimeNowJiffies(base) for a given now: the session clock at a known instant.
uint32_t TimeJiffiesAt(const timeval* now, const timeval* base);

// a - b in microseconds, in wrapping 32-bit arithmetic.
int32_t TimeSubUsec(const timeval* a, const timeval* b);

// Adds usec (>= 0) to t, carrying whole seconds out of the microsecond field.
void TimeAddUsec(timeval* t, int64_t usec);

// Both parts of t as 32-bit values.
void TimePartValue(const timeval* t, uint32_t* sec, uint32_t* usec);

// Sleeps for usec microseconds (callers pass less than one second); a sleep interrupted by a
// signal continues with the remaining time.
void TimeDelay(uint32_t usec);

// Wrap-around comparison of two 16-bit sequence numbers (arguments taken modulo 65536):
// d = a - b, or b - a when d lies outside +-16382. Positive means a is later than b, provided
// the two lie within 16382 of each other.
int seqnoCompare(uint32_t a, uint32_t b);

// Signed distance from b to a across the wrap: seqnoOffset(1, 65535) == 2,
// seqnoOffset(65535, 1) == -2.
int seqnoOffset(uint32_t a, uint32_t b);
