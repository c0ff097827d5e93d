// Per-packet costs of the engine core's data-path pieces: the payload cipher by encryption type
// (types 1, 2 and 4 rebuild the key schedule for every packet; 3 and 5 keep one context), and
// the token bucket and sequence arithmetic that run once per packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "encryption.h"
#include "utils_time.h"
#include "utils_token_bucket.h"

namespace {

void BM_BlockCipher(benchmark::State& state) {
  int type = static_cast<int>(state.range(0));
  int length = static_cast<int>(state.range(1));
  uint8_t key[kBrelKeyAreaSize] = "made-up-bench-key";
  uint8_t iv[kBrelKeyAreaSize] = "made-up-bench-iv";
  std::vector<uint8_t> payload(static_cast<size_t>(length), 0x5A);
  EvpOsslCtx* cipher = nullptr;
  for (auto _ : state) {
    int rc = BlockCipherApply(type, EVPOSSL_ENCRYPT, key, iv, &cipher, payload.data(), length,
                              payload.data());
    benchmark::DoNotOptimize(rc);
  }
  EVPOSSL_Destroy(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_BlockCipher)->ArgsProduct({{0, 1, 2, 3}, {992, 1316}})->ArgNames({"type", "bytes"});

void BM_TokenBucketPerPacket(benchmark::State& state) {
  TokenBucket bucket;
  token_bucket_init(&bucket);
  token_bucket_set_bitrate(&bucket, 1000000000ull);
  uint32_t now = 1;
  for (auto _ : state) {
    token_bucket_update(&bucket, ++now);
    benchmark::DoNotOptimize(token_bucket_consume(&bucket, 1316));
  }
}
BENCHMARK(BM_TokenBucketPerPacket);

void BM_SeqnoCompare(benchmark::State& state) {
  uint32_t a = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(seqnoCompare(a, a - 3));
    ++a;
  }
}
BENCHMARK(BM_SeqnoCompare);

}  // namespace

BENCHMARK_MAIN();
