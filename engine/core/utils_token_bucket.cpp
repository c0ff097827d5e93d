/*
 * Implements a byte-token bucket. set_bitrate sizes it, update adds tokens for the milliseconds
 * since the previous call, and consume checks and subtracts whole requests.
 */
#include "utils_token_bucket.h"

int token_bucket_init(TokenBucket* bucket) {
  if (!bucket)
    return -1;
  *bucket = TokenBucket{0, 0, 0, 0};
  return 0;
}

void token_bucket_deinit(TokenBucket* /*bucket*/) {}

int token_bucket_set_bitrate(TokenBucket* bucket, uint64_t bitsPerSecond) {
  if (!bucket)
    return -1;
  bucket->bitrate = bitsPerSecond;
  // For 8,000,000 bits per second the capacity is 5,000,000 bytes.
  bucket->capacity = bitsPerSecond * 5 / 8;
  return 0;
}

int token_bucket_update(TokenBucket* bucket, uint32_t nowMs) {
  if (!bucket)
    return -1;
  // When nowMs is not after lastTime (same millisecond or a wrapped clock) nothing is added, but
  // lastTime still moves to nowMs.
  if (bucket->bitrate != 0 && bucket->lastTime != 0 && bucket->lastTime < nowMs &&
      bucket->tokens < bucket->capacity) {
    // Bits times milliseconds over 8000 gives bytes: 8,000,000 bps over 250 ms adds 250,000.
    bucket->tokens += bucket->bitrate * (nowMs - bucket->lastTime) / 8000;
  }
  bucket->lastTime = nowMs;
  return 0;
}

int64_t token_bucket_can_consume(const TokenBucket* bucket, int64_t bytes) {
  if (!bucket || bytes <= 0)
    return -1;
  if (bucket->bitrate == 0)
    return bytes;
  // All or nothing: a request larger than the tokens gets 0, never a partial amount.
  return bucket->tokens >= static_cast<uint64_t>(bytes) ? bytes : 0;
}

int64_t token_bucket_consume(TokenBucket* bucket, int64_t bytes) {
  int64_t allowed = token_bucket_can_consume(bucket, bytes);
  // With bitrate 0 the request is granted but no tokens are taken.
  if (allowed > 0 && bucket->bitrate != 0)
    bucket->tokens -= static_cast<uint64_t>(allowed);
  return allowed;
}
