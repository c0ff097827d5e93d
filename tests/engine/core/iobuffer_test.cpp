// The I/O buffer over an in-memory storage: gathering, zero fill, resent pieces, the flush at
// destroy, write failures and back-pressure, files beyond 4 GiB, and the read-ahead window.
#include "iobuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "mem_storage.h"
#include "test_support.h"

namespace {

using brel_test::MemStorage;
using Call = MemStorage::Call;

constexpr int64_t kGiB = int64_t{1} << 30;
// Piece size used throughout; buffer sizes given as multiples of it make every block end exactly
// on a piece boundary, so a block fills with whole pieces.
constexpr int32_t kPiece = 992;

// The byte depends only on its position, so expected file contents can be rebuilt for any range;
// the pos / 251 term keeps the value from repeating at a stride of 256, where pos * 7 alone would
// repeat.
uint8_t PatternAt(int64_t pos) {
  return static_cast<uint8_t>(pos * 7 + pos / 251 + 1);
}

std::vector<uint8_t> Pattern(int64_t from, int64_t length) {
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = PatternAt(from + i);
  return bytes;
}

// Polls until done() holds; false after five seconds.
template <typename Pred>
bool Eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Keeps only the storage calls with one op letter, in the order they were made, so a test can
// ignore seeks and the other ops.
std::vector<Call> DataCalls(const std::vector<Call>& calls, char op) {
  std::vector<Call> out;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
               [op](const Call& c) { return c.op == op; });
  return out;
}

class IOBufferTest : public ::testing::Test {
 protected:
  // A name that does not exist yet is created empty first, because the storage refuses to open a
  // missing name in any mode but write. EXPECT rather than ASSERT because gtest's ASSERT macros
  // only work in functions returning void.
  IOBuffer* Open(int32_t mode, int32_t size, int64_t fileSize = 0) {
    if (!storage_.Exists("f"))
      storage_.Put("f", {});
    IOBuffer* buffer = CreateIOBuffer("f", mode, size, storage_.ops(), fileSize);
    EXPECT_NE(buffer, nullptr);
    return buffer;
  }
  // Writes the pattern that belongs at offset, so the final file can be compared with Pattern over
  // its whole length.
  int WritePattern(IOBuffer* buffer, int64_t offset, int32_t length) {
    std::vector<uint8_t> bytes = Pattern(offset, length);
    return IOBufferWriteAt(buffer, offset, bytes.data(), length);
  }
  MemStorage storage_;
};

// ---- Write mode --------------------------------------------------------------------------

TEST_F(IOBufferTest, GathersConsecutivePiecesIntoOneSequentialWrite) {
  // With a block of four pieces, the first four pieces fill one block, which goes out as a single
  // sequential write of 3968 bytes at 0. The fifth piece is still in the block being filled, and
  // destroy flushes it at 3968. No write_at is expected, and destroy must close the storage
  // handle.
  IOBuffer* buffer = Open(kIOBufferModeWrite, 4 * kPiece);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(WritePattern(buffer, i * kPiece, kPiece), kPiece);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
  std::vector<Call> writes = DataCalls(storage_.Calls(), 'w');
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, 0);
  EXPECT_EQ(writes[0].length, 4 * kPiece);
  EXPECT_EQ(writes[1].offset, 4 * kPiece);
  EXPECT_EQ(writes[1].length, kPiece);
  EXPECT_TRUE(DataCalls(storage_.Calls(), 'W').empty());
  EXPECT_EQ(storage_.Get("f"), Pattern(0, 5 * kPiece));
  EXPECT_EQ(storage_.OpenHandles(), 0);
}

TEST_F(IOBufferTest, ZeroFillsTheHoleBeyondTheValidData) {
  // Valid data reaches 126976 bytes, so the piece at 500000 leaves a hole. The storage should see
  // a seek to 126976, then zero writes of at most kIOBufferZeroChunk bytes each, adding up to
  // 373024 bytes, and only then the data write at 500000.
  storage_.Put("f", std::vector<uint8_t>(126976, 0xAB));  // a resumed file, complete so far
  IOBuffer* buffer = Open(kIOBufferModeWrite, 126976);
  IOBufferSetValidData(buffer, 126976);
  ASSERT_EQ(WritePattern(buffer, 500000, kPiece), kPiece);
  ASSERT_EQ(WritePattern(buffer, 700000, kPiece), kPiece);  // queues the block at 500000
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);

  std::vector<Call> calls = storage_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, 's');
  EXPECT_EQ(calls[0].offset, 126976);
  int64_t zeros = 0;
  size_t i = 1;
  for (; i < calls.size() && calls[i].op == 'w' && calls[i].zeros; ++i) {
    EXPECT_LE(calls[i].length, kIOBufferZeroChunk);
    zeros += calls[i].length;
  }
  EXPECT_EQ(zeros, 500000 - 126976);
  ASSERT_LT(i, calls.size());
  EXPECT_EQ(calls[i].op, 'w');
  EXPECT_EQ(calls[i].offset, 500000);

  // Expected file: 0xAB up to the valid length, zeros in the holes, and the two pattern pieces at
  // their offsets.
  std::vector<uint8_t> expected(700000 + kPiece, 0);
  std::fill(expected.begin(), expected.begin() + 126976, 0xAB);
  for (int64_t at : {500000, 700000}) {
    std::vector<uint8_t> piece = Pattern(at, kPiece);
    std::copy(piece.begin(), piece.end(), expected.begin() + at);
  }
  EXPECT_EQ(storage_.Get("f"), expected);
}

TEST_F(IOBufferTest, AResentPieceGoesOutOnItsOwnWithWriteAt) {
  // 129 pieces: the first 128 fill one block, which is written sequentially, and the last one
  // starts the next block. The resend at 0 falls behind the block already written, so it goes out
  // alone as a write_at. Exactly three calls are allowed, so no seek and no zero fill may appear.
  const int32_t size = 128 * kPiece;
  IOBuffer* buffer = Open(kIOBufferModeWrite, size);
  for (int i = 0; i <= 128; ++i) ASSERT_EQ(WritePattern(buffer, i * kPiece, kPiece), kPiece);
  std::vector<uint8_t> resent(kPiece, 0x5A);
  ASSERT_EQ(IOBufferWriteAt(buffer, 0, resent.data(), kPiece), kPiece);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);

  std::vector<Call> calls = storage_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, 'w');
  EXPECT_EQ(calls[0].length, size);
  EXPECT_EQ(calls[1].op, 'W');
  EXPECT_EQ(calls[1].offset, 0);
  EXPECT_EQ(calls[1].length, kPiece);
  EXPECT_EQ(calls[2].op, 'W');  // the block being filled, written last
  EXPECT_EQ(calls[2].offset, size);
  // The resent bytes must win over the first copy of piece 0.
  std::vector<uint8_t> expected = Pattern(0, size + kPiece);
  std::fill(expected.begin(), expected.begin() + kPiece, 0x5A);
  EXPECT_EQ(storage_.Get("f"), expected);
}

// Blocks arrive in file order with losses; the lost ones are resent later in random order, some
// twice, and a few never arrive. Every piece taken is in the file when destroy returns.
TEST_F(IOBufferTest, EveryAcceptedByteIsInTheFileWhenDestroyReturns) {
  const int blocks = 600;
  // A fixed seed keeps the losses and the resend order the same on every run. About one block in
  // ten is held back.
  std::mt19937 rng(20240611);
  std::vector<int> lost;
  std::vector<bool> written(blocks, false);
  IOBuffer* buffer = Open(kIOBufferModeWrite, 16 * kPiece);
  auto put = [&](int k) {
    ASSERT_EQ(WritePattern(buffer, int64_t{k} * kPiece, kPiece), kPiece);
    written[k] = true;
  };
  for (int k = 0; k < blocks; ++k) {
    if (rng() % 10 == 0)
      lost.push_back(k);
    else
      put(k);
  }
  std::shuffle(lost.begin(), lost.end(), rng);
  for (size_t i = 0; i < lost.size(); ++i) {
    // Of the lost blocks, indices with i % 7 == 3 never arrive and those with i % 5 == 0 arrive
    // twice.
    if (i % 7 == 3)
      continue;  // never arrives
    put(lost[i]);
    if (i % 5 == 0)
      put(lost[i]);
  }
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);

  // The file ends at the last block that was written. Blocks that never arrived inside that range
  // must read as zeros.
  int last = blocks - 1;
  while (!written[last]) --last;
  std::vector<uint8_t> expected(static_cast<size_t>(last + 1) * kPiece, 0);
  for (int k = 0; k <= last; ++k) {
    if (!written[k])
      continue;
    std::vector<uint8_t> piece = Pattern(int64_t{k} * kPiece, kPiece);
    std::copy(piece.begin(), piece.end(), expected.begin() + int64_t{k} * kPiece);
  }
  EXPECT_EQ(storage_.Get("f"), expected);
}

TEST_F(IOBufferTest, AFailedStorageWriteRefusesLaterWrites) {
  // A budget of 0 makes every storage write store nothing. The five pieces are still accepted,
  // because the buffer takes them before its thread writes anything. Later writes keep going until
  // the thread's failure surfaces as kIOBufferWriteFailed, and from then on every write is
  // refused.
  brel_test::LogCapture log(BREL_LOG_ERROR);
  storage_.SetWriteBudget(0);
  IOBuffer* buffer = Open(kIOBufferModeWrite, 4 * kPiece);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(WritePattern(buffer, i * kPiece, kPiece), kPiece);
  int64_t next = 5 * kPiece;
  EXPECT_TRUE(Eventually([&] {
    int rc = WritePattern(buffer, next, kPiece);
    next += kPiece;
    return rc == kIOBufferWriteFailed;
  }));
  EXPECT_EQ(WritePattern(buffer, next, kPiece), kIOBufferWriteFailed);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
  // The failed write was the first full block: ret 0 of 4 * 992 = 3968 bytes.
  EXPECT_NE(log.Text().find("Write file failed, ret=0, bytes: 3968 \n"), std::string::npos);
}

TEST_F(IOBufferTest, AFullQueueRefusesAfterTwoSecondsAndKeepsWhatItTook) {
  // With the gate closed, the writer thread blocks in its first storage write, so blocks pile up
  // in the queue. The loop stops at kIOBufferMaxQueued + 100 so that a buffer that never refuses
  // cannot run forever.
  const int32_t piece = 40;  // two pieces never share a block of 64 bytes
  storage_.CloseGate();
  IOBuffer* buffer = Open(kIOBufferModeWrite, 64);
  int accepted = 0;
  int rc = 0;
  while (accepted < kIOBufferMaxQueued + 100) {
    rc = WritePattern(buffer, int64_t{accepted} * piece, piece);
    if (rc != piece)
      break;
    ++accepted;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_GE(accepted, kIOBufferMaxQueued);
  EXPECT_GE(IOBufferGetWriteListSize(buffer), kIOBufferMaxQueued);
  // Once the gate opens, destroy must write every piece that was accepted, and only those.
  storage_.OpenGate();
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
  EXPECT_EQ(storage_.Get("f"), Pattern(0, int64_t{accepted} * piece));
}

TEST_F(IOBufferTest, RefusesAPieceThatDoesNotFitABlock) {
  // A piece as long as the block is refused, and so is a negative offset; one byte less than the
  // block size is taken.
  IOBuffer* buffer = Open(kIOBufferModeWrite, kPiece);
  std::vector<uint8_t> bytes(kPiece, 1);
  EXPECT_EQ(IOBufferWriteAt(buffer, 0, bytes.data(), kPiece), BREL_EINVAL);
  EXPECT_EQ(IOBufferWriteAt(buffer, -1, bytes.data(), 10), BREL_EINVAL);
  EXPECT_EQ(IOBufferWriteAt(buffer, 0, bytes.data(), kPiece - 1), kPiece - 1);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
}

TEST_F(IOBufferTest, MeasuresTheWriteSpeed) {
  IOBuffer* buffer = Open(kIOBufferModeWrite, 4 * kPiece);
  // Eight pieces fill two blocks. The sleep lets more than a second pass before the next writes,
  // so the writer thread has a window to report a speed for.
  for (int i = 0; i < 8; ++i) WritePattern(buffer, i * kPiece, kPiece);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  int64_t next = 8 * kPiece;
  EXPECT_TRUE(Eventually([&] {
    WritePattern(buffer, next, kPiece);  // wakes the writer, which closes its window
    next += kPiece;
    return IOBufferGetWriteSpeed(buffer) > 0;
  }));
  DestroyIOBuffer(buffer);
}

TEST_F(IOBufferTest, PassThroughGoesStraightToTheStorage) {
  // Size 0 selects pass-through: each write or read becomes one write_at ('W') or read_at ('R')
  // call on the storage before the function returns.
  IOBuffer* buffer = Open(kIOBufferModeWrite, 0);
  ASSERT_EQ(WritePattern(buffer, 100, kPiece), kPiece);
  std::vector<Call> calls = storage_.Calls();  // no thread: already written
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, 'W');
  EXPECT_EQ(calls[0].offset, 100);
  std::vector<uint8_t> out(kPiece);
  EXPECT_EQ(IOBufferReadAt(buffer, 100, out.data(), kPiece), kPiece);
  EXPECT_EQ(out, Pattern(100, kPiece));
  EXPECT_EQ(storage_.Calls().back().op, 'R');
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
}

// Positions beyond 4 GiB travel in full: a 4 GiB hole is zero-filled in 128 KiB pieces, and the
// blocks land where they belong. The storage keeps sizes only.
TEST_F(IOBufferTest, HandlesFilesBeyondFourGiB) {
  // Only sizes are kept, so offsets past 4 GiB cost no memory. The write at far is not contiguous
  // with piece 0, so piece 0 goes out first.
  storage_.DiscardData(true);
  IOBuffer* buffer = Open(kIOBufferModeWrite, 128 * kPiece);
  const int64_t far = 5 * kGiB + 3;
  const int64_t resent = 4 * kGiB + 1;
  ASSERT_EQ(WritePattern(buffer, 0, kPiece), kPiece);
  ASSERT_EQ(WritePattern(buffer, far, kPiece), kPiece);
  ASSERT_EQ(WritePattern(buffer, resent, kPiece), kPiece);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);

  std::vector<Call> calls = storage_.Calls();
  int64_t zeros = 0;
  std::vector<Call> other;
  for (const Call& c : calls) {
    if (c.op == 'w' && c.zeros)
      zeros += c.length;
    else
      other.push_back(c);
  }
  // Two holes are filled with zeros: from 992 up to resent, and from resent + 992 up to far.
  // Together that is far - 2 * 992 bytes.
  EXPECT_EQ(zeros, resent - kPiece + (far - (resent + kPiece)));
  ASSERT_EQ(other.size(), 5u);
  EXPECT_EQ(other[0].offset, 0);  // w 0
  EXPECT_EQ(other[1].op, 's');
  EXPECT_EQ(other[1].offset, kPiece);
  EXPECT_EQ(other[2].offset, resent);  // w after the first fill
  EXPECT_EQ(other[3].op, 's');
  EXPECT_EQ(other[3].offset, resent + kPiece);
  EXPECT_EQ(other[4].offset, far);
  EXPECT_EQ(storage_.Size("f"), far + kPiece);

  // The storage kept no bytes, so reading at 6 GiB yields -1. The check that a read_at reached the
  // storage at exactly 6 GiB shows the 64-bit position arrived intact.
  IOBuffer* reader = Open(kIOBufferModeRead, 3 * 4096, far + kPiece);
  uint8_t out[16];
  EXPECT_EQ(IOBufferReadAt(reader, 6 * kGiB, out, sizeof out), -1);  // no bytes kept
  std::vector<Call> reads = DataCalls(storage_.Calls(), 'R');
  EXPECT_TRUE(
      std::any_of(reads.begin(), reads.end(), [](const Call& c) { return c.offset == 6 * kGiB; }));
  DestroyIOBuffer(reader);
}

// ---- Read mode ---------------------------------------------------------------------------

class ReadBufferTest : public IOBufferTest {
 protected:
  // Fills f with the pattern for fileSize bytes before opening it in read mode.
  IOBuffer* OpenFile(int64_t fileSize, int32_t size) {
    storage_.Put("f", Pattern(0, fileSize));
    return Open(kIOBufferModeRead, size, fileSize);
  }
  // Reads length bytes at offset and checks them against the file.
  void Expect(IOBuffer* buffer, int64_t offset, int32_t length) {
    std::vector<uint8_t> out(static_cast<size_t>(length));
    ASSERT_EQ(IOBufferReadAt(buffer, offset, out.data(), length), length) << offset;
    ASSERT_EQ(out, Pattern(offset, length)) << offset;
  }
  // Takes readLock because the read-ahead thread fills these blocks concurrently. The window
  // counts as full once every block's len has reached its capacity.
  bool WindowFull(IOBuffer* buffer) {
    std::lock_guard<std::mutex> guard(buffer->readLock);
    return std::all_of(std::begin(buffer->readBlocks), std::end(buffer->readBlocks),
                       [](const BlockData* b) { return b->len == b->capacity; });
  }
};

TEST_F(ReadBufferTest, ServesTheMissBlockThenTheReadAheadWindow) {
  // 3 * 1024 pieces make three blocks of 1024 pieces each. The loop bounds expect the window to
  // cover the bytes from kPiece up to kPiece + window.
  const int32_t window = 3 * 1024 * kPiece;  // blocks that end on piece boundaries
  IOBuffer* buffer = OpenFile(4 << 20, window);
  Expect(buffer, 0, kPiece);
  // The first read has nothing buffered, so it counts one miss.
  EXPECT_EQ(buffer->misses, 1u);
  ASSERT_TRUE(Eventually([&] { return WindowFull(buffer); }));
  int64_t pos = kPiece;
  for (; pos + kPiece <= kIOBufferMissBlockSize; pos += kPiece) Expect(buffer, pos, kPiece);
  EXPECT_EQ(buffer->requests, 1u);  // the miss block served these
  for (; pos + kPiece <= kPiece + window; pos += kPiece) Expect(buffer, pos, kPiece);
  EXPECT_EQ(buffer->misses, 1u);
  // Every piece served counts as a request, and the window served over 3000 of them without
  // another miss.
  EXPECT_GT(buffer->requests, 3000u);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
}

TEST_F(ReadBufferTest, ARangeAcrossTwoWindowBlocksGoesToTheStorage) {
  IOBuffer* buffer = OpenFile(4 << 20, 3 * (1 << 20));
  Expect(buffer, 0, kPiece);
  ASSERT_TRUE(Eventually([&] { return WindowFull(buffer); }));
  // This range holds 100 bytes of block 0 and 892 bytes of block 1, so no single block can serve
  // it and it counts as a miss.
  Expect(buffer, kPiece + (1 << 20) - 100, kPiece);  // straddles blocks 0 and 1
  EXPECT_EQ(buffer->misses, 2u);
  Expect(buffer, kPiece + (1 << 20) + 200000, kPiece);  // inside block 1, beyond the miss block
  EXPECT_EQ(buffer->misses, 2u);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
}

TEST_F(ReadBufferTest, LogsEveryHundredthMiss) {
  const int64_t fileSize = 8 << 20;
  // A window of 3 * 4096 bytes cannot hold reads that step backwards by 70000 bytes, so each of
  // the 100 reads misses.
  IOBuffer* buffer = OpenFile(fileSize, 3 * 4096);
  brel_test::LogCapture log(BREL_LOG_INFO);
  for (int k = 0; k < 100; ++k) Expect(buffer, fileSize - kPiece - int64_t{k} * 70000, kPiece);
  std::string text = log.Text();
  EXPECT_EQ(buffer->misses, 100u);
  // Only the 100th miss writes a log line.
  EXPECT_NE(text.find("[100]Miss hitting buffer : "), std::string::npos);
  EXPECT_NE(text.find(", miss ratio : 100 / 100, lock: 0x"), std::string::npos);
  EXPECT_EQ(text.find("[99]Miss"), std::string::npos);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
}

TEST_F(ReadBufferTest, ReadsToTheEndOfTheFile) {
  const int64_t fileSize = 100000;
  // 100 full pieces end at 99200, so the last read returns the remaining 800 bytes. A read past
  // the end returns -1.
  IOBuffer* buffer = OpenFile(fileSize, 3 * 8192);
  int64_t pos = 0;
  for (; pos + kPiece <= fileSize; pos += kPiece) Expect(buffer, pos, kPiece);
  std::vector<uint8_t> out(kPiece);
  ASSERT_EQ(IOBufferReadAt(buffer, pos, out.data(), kPiece), fileSize - pos);
  out.resize(static_cast<size_t>(fileSize - pos));
  EXPECT_EQ(out, Pattern(pos, fileSize - pos));
  EXPECT_EQ(IOBufferReadAt(buffer, fileSize + 5000, out.data(), 10), -1);
  ASSERT_EQ(DestroyIOBuffer(buffer), 0);
}

// ---- Creation ----------------------------------------------------------------------------

TEST_F(IOBufferTest, CreationFailuresLeaveNothingOpen) {
  // A missing name, mode 7 and a failing storage open each give null. None of them may leave a
  // storage handle open.
  EXPECT_EQ(CreateIOBuffer("missing", kIOBufferModeWrite, 4096, storage_.ops(), 0), nullptr);
  storage_.Put("f", {});
  EXPECT_EQ(CreateIOBuffer("f", 7, 4096, storage_.ops(), 0), nullptr);
  storage_.FailOpen(true);
  EXPECT_EQ(CreateIOBuffer("f", kIOBufferModeRead, 4096, storage_.ops(), 0), nullptr);
  EXPECT_EQ(storage_.OpenHandles(), 0);
  // Destroying null is rejected with -1.
  EXPECT_EQ(DestroyIOBuffer(nullptr), -1);
}

}  // namespace
