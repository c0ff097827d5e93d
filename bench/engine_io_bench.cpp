// Engine I/O paths: the sender's choice of the next block over a 10 GB file at 992-byte blocks
// (first pass, and a resend pass over a bitmap with 1 % of the blocks missing), the handshake
// parser, and the I/O buffer writing 1 GiB of 992-byte pieces next to one plain write(2) of the
// same bytes. The files go to the system's temporary directory and are removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bitmap.h"
#include "iobuffer.h"
#include "packet.h"
#include "storage.h"

namespace {

constexpr int64_t kTenGB = 10000000000;
constexpr int32_t kBlock = 992;
constexpr int64_t kGiB = int64_t{1} << 30;

// ---- Choosing blocks -----------------------------------------------------------------------

// A receiver that acknowledges everything more than four buckets behind the send front, as the
// acknowledgements of a lossless transfer would.
class Acknowledger {
 public:
  explicit Acknowledger(BitmapList* list) : list_(list), ones_(1 << 20, 0xFF) {}
  void Saw(uint32_t block) {
    front_ = std::max(front_, block);
    if (++calls_ % 6400 != 0 || front_ < 25600)
      return;
    uint32_t upTo = (front_ - 25600) & ~7u;
    if (upTo <= acked_)
      return;
    BitmapListUpdateInfo(list_, ones_.data(), static_cast<int32_t>((upTo - acked_) / 8), acked_);
    BitmapListUpdateFirstIndex(list_, upTo);
    acked_ = upTo;
  }
  bool PassDone() const { return front_ + 1 >= list_->blockCount; }

 private:
  BitmapList* list_;
  std::vector<uint8_t> ones_;
  uint32_t front_ = 0;
  uint32_t acked_ = 0;
  uint64_t calls_ = 0;
};

void BM_NextBlockFirstPass(benchmark::State& state) {
  BitmapList* list = CreateBitmapList(kTenGB, 0, kBlock, 0);
  Acknowledger acks(list);
  int64_t passes = 0;
  for (auto _ : state) {
    uint32_t block = BitmapListNextBlock(list);
    acks.Saw(block);
    if (acks.PassDone()) {
      state.PauseTiming();
      DestroyBitmapList(list);
      list = CreateBitmapList(kTenGB, 0, kBlock, 0);
      acks = Acknowledger(list);
      ++passes;
      state.ResumeTiming();
    }
  }
  DestroyBitmapList(list);
  state.SetItemsProcessed(state.iterations());
  state.counters["passes"] = static_cast<double>(passes);
}
BENCHMARK(BM_NextBlockFirstPass);

// The state after a first pass over the whole file at t = 1 (every byte opened, every bucket
// stamped), with the receiver holding all but one block in 97.
BitmapList* ListForResend() {
  BitmapList* list = CreateBitmapList(kTenGB, 0, kBlock, 0);
  list->validLen = static_cast<int32_t>(list->bitmapBytes);
  for (int32_t i = 0; i < list->bucketCount; ++i) list->buckets[i].lastSendTime = 1;
  std::vector<uint8_t> held(list->bitmapBytes, 0xFF);
  for (uint32_t k = 0; k < list->blockCount; k += 97) held[k / 8] &= ~(0x80u >> (k % 8));
  BitmapListUpdateInfo(list, held.data(), static_cast<int32_t>(held.size()), 0);
  return list;
}

void BM_NextBlockResendPass(benchmark::State& state) {
  BitmapList* list = ListForResend();
  const BucketRec& last = list->buckets[list->bucketCount - 1];
  uint32_t now = 1 + kBitmapInitialRtmo;
  int64_t sweeps = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BitmapListNextBlockAt(list, now));
    if (last.lastSendTime == now) {  // every bucket resent: the next sweep is due one rtmo later
      now += kBitmapInitialRtmo;
      ++sweeps;
    }
  }
  DestroyBitmapList(list);
  state.SetItemsProcessed(state.iterations());
  state.counters["sweeps"] = static_cast<double>(sweeps);
}
BENCHMARK(BM_NextBlockResendPass);

// ---- Handshake -----------------------------------------------------------------------------

void BM_ParseHandshake(benchmark::State& state) {
  BitmapList* list = CreateBitmapList(kTenGB, 0, kBlock, 0);
  std::vector<uint8_t> slice(2000, 0xF7);
  BitmapListUpdateInfo(list, slice.data(), static_cast<int32_t>(slice.size()), 0);
  const std::string auth(41, 'a');
  HandshakeParams p;
  p.method = kHandshakeMethodGet;
  p.blockSize = kBlock;
  p.fileName = "archive/2024/06/node-17/volume-0003.tar";
  p.auth = reinterpret_cast<const uint8_t*>(auth.data());
  p.authLen = static_cast<int32_t>(auth.size());
  p.bitmap = list;
  std::vector<uint8_t> body(kHandshakeRequestLimit);
  size_t length = 0;
  GenerateHandshake(p, 0, kHandshakeRequestLimit, body.data(), body.size(), &length);
  body.resize(length);
  auto* result = new HandshakeResult;
  for (auto _ : state) {
    size_t off = 0;
    benchmark::DoNotOptimize(ParseHandshake(body.data(), body.size(), &off, result));
  }
  delete result;
  DestroyBitmapList(list);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
}
BENCHMARK(BM_ParseHandshake);

// ---- Writing 1 GiB -------------------------------------------------------------------------

const std::vector<uint8_t>& Source() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(static_cast<size_t>(kGiB));
    for (size_t i = 0; i < b.size(); i += 4096) b[i] = static_cast<uint8_t>(i >> 12);
    return b;
  }();
  return bytes;
}

std::string ScratchDir() {
  return std::filesystem::temp_directory_path().string();
}

void BM_IOBufferWrite1GiB(benchmark::State& state) {
  const std::vector<uint8_t>& source = Source();
  StdStorageContext ctx{};
  std::snprintf(ctx.root, sizeof ctx.root, "%s", ScratchDir().c_str());
  std::string name = "brel-iobuffer-bench-" + std::to_string(getpid());
  std::string path = std::string(ctx.root) + "/" + name;
  StorageOps* storage = std_storage_new(&ctx);
  for (auto _ : state) {
    storage->create(name.c_str(), 0, 0, storage->user_data);
    IOBuffer* buffer = CreateIOBuffer(name.c_str(), kIOBufferModeWrite, kBlock * 128, storage, 0);
    for (int64_t pos = 0; pos < kGiB; pos += kBlock) {
      int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlock, kGiB - pos));
      IOBufferWriteAt(buffer, pos, source.data() + pos, n);
    }
    DestroyIOBuffer(buffer);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  std_storage_free(storage);
  state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_IOBufferWrite1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Plain write(2) of the same gigabyte in pieces of `chunk` bytes (0: one call for all of it).
void PlainWrite(benchmark::State& state, int64_t chunk) {
  const std::vector<uint8_t>& source = Source();
  std::string path = ScratchDir() + "/brel-plain-bench-" + std::to_string(getpid());
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int64_t done = 0; done < kGiB;) {
      int64_t want = chunk > 0 ? std::min(chunk, kGiB - done) : kGiB - done;
      ssize_t n = ::write(fd, source.data() + done, static_cast<size_t>(want));
      if (n <= 0)
        break;
      done += n;
    }
    ::close(fd);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_PlainWrite1GiB(benchmark::State& state) {
  PlainWrite(state, 0);
}
BENCHMARK(BM_PlainWrite1GiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same in the I/O buffer's block size: the write pattern its writer thread produces.
void BM_PlainWrite1GiBInBlocks(benchmark::State& state) {
  PlainWrite(state, kBlock * 128);
}
BENCHMARK(BM_PlainWrite1GiBInBlocks)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
