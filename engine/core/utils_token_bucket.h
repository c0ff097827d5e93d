// Token bucket pacing a sender to a bit rate. It holds no lock: its owner guards it.
//
// Refill (token_bucket_update): when bitrate, lastTime are non-zero, lastTime < now and
// tokens < capacity, tokens += bitrate * (now - lastTime) / 8000 (64-bit, truncating); lastTime
// becomes now in every case. The cap is tested before the addition, so tokens may end one refill
// above capacity. The first update after init only records the time.
#pragma once

#include <cstdint>

struct TokenBucket {
  uint64_t bitrate;   // allowed rate, bits per second; 0 = unlimited
  uint32_t lastTime;  // milliseconds of the last update; 0 = never updated
  uint64_t tokens;    // bytes that may be sent now
  uint64_t capacity;  // bitrate * 5 / 8: five seconds at the allowed rate
};

// Zeroes the bucket. 0, or -1 for no bucket.
int token_bucket_init(TokenBucket* bucket);
// Does nothing (kept for symmetry with init).
void token_bucket_deinit(TokenBucket* bucket);
// Sets bitrate and capacity, leaving tokens. 0, or -1 for no bucket.
int token_bucket_set_bitrate(TokenBucket* bucket, uint64_t bitsPerSecond);
// Refills up to now (milliseconds). 0, or -1 for no bucket.
int token_bucket_update(TokenBucket* bucket, uint32_t nowMs);
// bytes when allowed (and subtracted), 0 when not; -1 for no bucket or bytes <= 0.
// With bitrate 0 every request is allowed and nothing is counted.
int64_t token_bucket_consume(TokenBucket* bucket, int64_t bytes);
// The same answer as token_bucket_consume, without subtracting.
int64_t token_bucket_can_consume(const TokenBucket* bucket, int64_t bytes);
