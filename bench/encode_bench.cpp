// Throughput of the queue message encoding for the two kinds of event.
#include <benchmark/benchmark.h>

#include "queue/encoding/encode.h"

namespace {

using namespace vk;

// Fills every path field with realistic lengths, so the timing covers a full record and not
// near-empty strings.
model::Event TypicalArchiveEvent() {
  auto a = std::make_shared<model::ArchiveData>();
  a->ArchivePath = "/archive/project-7/2024/05/file-000123.dat";
  a->ArchiveRemovalMode = "keep";
  a->DstPath = "/data/restore/file-000123.dat";
  a->MntPath = "/mnt/archive";
  a->StorageType = "tape";
  a->TmpFile = "/tmp/vk/file-000123.part";
  a->TmpFolder = "/tmp/vk";
  // Aggregate initialization: the eight values go to TransferTask's members in their declaration
  // order.
  a->TransferTask = {"project-7",   "package-42",      "file-000123", "/data/in/file-000123.dat",
                     1'234'567'890, "file-000123.dat", "user-5",      3};
  return model::Event{"archive", a};
}

// Ten append files, each with a profile, digest and two paths, show how encoding cost grows with
// nested lists.
model::Event RetrieveEventWithTenFiles() {
  auto r = std::make_shared<model::RetrieveData>();
  r->CurDir = "/data/restore";
  r->UserID = "user-5";
  r->ZoneID = "zone-1";
  r->NodeID = "node-3";
  r->TmpPath = "/tmp/vk";
  r->MntPath = "/mnt/archive";
  r->ArchivePath = "/archive/project-7";
  r->StorageType = "tape";
  r->StorageName = "library-2";
  // emplace() creates the empty list that the loop appends to through ->.
  r->AppendFiles.emplace();
  for (int i = 0; i < 10; ++i) {
    auto af = std::make_shared<model::AppendFile>();
    af->Info = std::make_shared<model::FileInfo>();
    af->Info->Id = "file-" + std::to_string(i);
    af->Info->FileProfile.Name = "part-" + std::to_string(i) + ".dat";
    af->Info->FileProfile.Size = 1'000'000 + i;
    af->Info->FileProfile.Path = "/data/in/part-" + std::to_string(i) + ".dat";
    af->Info->FileProfile.Digest =
        "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    af->Info->FileProfile.DigestMethod = "sha256";
    af->Info->PackageId = "package-42";
    af->Info->ProjectId = "project-7";
    af->Info->NumSegs = 4;
    af->Info->SegAvgSize = 250'000;
    af->Paths = std::vector<std::string>{"/archive/project-7/a", "/archive/project-7/b"};
    r->AppendFiles->push_back(af);
  }
  return model::Event{"retrieve", r};
}

// Encodes the same event into one reused string; bytes sums each output so SetBytesProcessed
// reports encoded bytes per second.
void Run(benchmark::State& state, const model::Event& ev) {
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();  // keeps the capacity, as a producer reusing its buffer would
    if (!queue::EncodeMessage(ev, &out).empty())
      state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  // kIsRate divides the iteration count by elapsed time, giving events per second next to the byte
  // rate.
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A fresh buffer for every message, as EncodeMessage's callers that do not reuse one pay.
void RunFreshBuffer(benchmark::State& state, const model::Event& ev) {
  for (auto _ : state) {
    // Built inside the loop, so every encode also pays for growing a new buffer; comparing with
    // Run isolates that allocation cost. No byte counter is kept here.
    std::string out;
    if (!queue::EncodeMessage(ev, &out).empty())
      state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodeArchive(benchmark::State& state) {
  Run(state, TypicalArchiveEvent());
}
void BM_EncodeRetrieve10(benchmark::State& state) {
  Run(state, RetrieveEventWithTenFiles());
}
void BM_EncodeArchiveFreshBuffer(benchmark::State& state) {
  RunFreshBuffer(state, TypicalArchiveEvent());
}
void BM_EncodeRetrieve10FreshBuffer(benchmark::State& state) {
  RunFreshBuffer(state, RetrieveEventWithTenFiles());
}

// Both buffer strategies are registered for both events, so each pair can be read side by side.
BENCHMARK(BM_EncodeArchive);
BENCHMARK(BM_EncodeRetrieve10);
BENCHMARK(BM_EncodeArchiveFreshBuffer);
BENCHMARK(BM_EncodeRetrieve10FreshBuffer);

}  // namespace

BENCHMARK_MAIN();
