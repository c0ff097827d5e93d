// The block bitmap of a transfer: one bit per block, set when the receiving side holds the block.
//
// Block k covers file bytes [k * blockSize, (k + 1) * blockSize); the last block may be short. A
// list covers the blocks from firstBlock to the end of the file; relative block r = k - firstBlock
// is bit (7 - r % 8) of byte r / 8 (most significant bit first). Every function takes and returns
// absolute block indices, which are 32-bit: a file whose bitmap would hold a bit beyond
// UINT32_MAX is refused.
//
// The receiver sets bits for the blocks it writes and saves the unfinished part to the QBM
// resume file (qbm.h); the sender merges the receiver's reports and asks BitmapListNextBlock which
// block to send next: first-time sending inside a bounded window, then timed resending of
// unacknowledged blocks bucket by bucket.
//
// Locking: `lock` serialises UpdateInfo, SetBit, ClearBit, UpdateFirstIndex, GetCount,
// GetFirstBitIndex, GetValidBitmap, NextBlock and SetMaxWindow. GetFirstNode and the QBM file
// functions take no lock: callers use them while nothing else changes the list. `rtmo` and
// `setCount` are atomics, read and written without the lock.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr int32_t kBitmapBucketBytes = 800;    // bitmap bytes per resend bucket (6400 blocks)
constexpr int32_t kBitmapMaxWindow = 80000;    // bytes beyond posFirst open for first-time sending
constexpr uint32_t kBitmapInitialRtmo = 2000;  // resend timeout before the first round trip, ms

// One resend bucket.
struct BucketRec {
  int32_t reserved;       // always 0
  uint32_t lastSendTime;  // ms since timeBase when the bucket's last byte was opened or its last
                          // resend pass ended; 0 = not yet
  uint32_t firstBit;      // first relative bit: bucket index * bucketBytes * 8
  int32_t byteCount;      // bitmap bytes in the bucket (bucketBytes, less for the last one)
};

struct BitmapList {
  int64_t fileSize = 0;              // bytes of the whole file
  int32_t blockSize = 0;             // bytes per block
  int32_t bucketBytes = 0;           // bitmap bytes per resend bucket
  int64_t sendCursor = 0;            // next relative bit to examine for first-time sending (sender)
  uint8_t* bits = nullptr;           // the bitmap, bitmapBytes long (owned)
  uint32_t bitmapBytes = 0;          // (blockCount - 1) / 8 + 1
  uint32_t blockCount = 0;           // blocks covered: (fileSize - offset - 1) / blockSize + 1
  std::atomic<int64_t> setCount{0};  // set bits; complete when it equals blockCount
  int64_t offset = 0;                // byte offset in the file of the first covered block
  int64_t firstBlock = 0;            // offset / blockSize: absolute index of relative block 0
  int32_t posFirst = 0;              // first byte of bits that is not 0xFF
  int32_t validLen = 0;              // end marker of the part of bits in use (see the operations)
  int32_t maxWindow = kBitmapMaxWindow;
  std::mutex lock;
  BucketRec* buckets = nullptr;  // (bitmapBytes - 1) / bucketBytes + 1 records (owned)
  int32_t bucketCount = 0;
  int32_t resendBucket = -1;  // bucket whose resend pass is under way; -1 when none
  int64_t resendCursor = 0;   // next relative bit to examine in that bucket
  int32_t firstBucket = 0;    // first bucket examined for resending
  std::atomic<uint32_t> rtmo{kBitmapInitialRtmo};  // resend timeout, ms
  timeval timeBase{};     // bucket times are milliseconds since this instant
  int64_t resumeEnd = 0;  // loaded lists: end of the data already on disk; 0 otherwise
};

// Allocates a list. bucketBytes <= 0 selects 800. With fileSize > 0 it lays out the blocks from
// offset on and allocates the zeroed bitmap and buckets; it returns nothing when an allocation
// fails or the layout is impossible (blockSize <= 0, offset outside [0, fileSize), block indices
// beyond 32 bits). With fileSize 0 it builds the empty shell that ParseQBMVer2 fills.
BitmapList* CreateBitmapList(int64_t fileSize, int64_t offset, int32_t blockSize,
                             int32_t bucketBytes);
// Frees the list and everything it owns. A null list is ignored.
void DestroyBitmapList(BitmapList* list);

// Lays out an empty shell (fields, zeroed bits, buckets) as CreateBitmapList does. 0, or
// BREL_ECHECK for an impossible layout, BREL_ENOMEM when an allocation fails.
int BitmapListLayout(BitmapList* list, int64_t fileSize, int64_t offset, int32_t blockSize);

// The resend buckets for a bitmap of bitmapBytes bytes cut every bucketBytes bytes (count in
// *count), or nothing when out of memory. Free with BucketRecDestroy.
BucketRec* BucketRecCreate(uint32_t bitmapBytes, int32_t bucketBytes, int32_t* count);
void BucketRecDestroy(BucketRec* buckets);

// Number of set bits in length bytes.
int64_t CountBits(const uint8_t* data, size_t length);

void BitmapListSetMaxWindow(BitmapList* list, int32_t maxWindow);

// Copies min(*inOutLength, validLen - posFirst) bytes from byte posFirst on; stores the count in
// *inOutLength and the list's offset (bytes) in *outOffset. Returns 0. No lock.
int BitmapListGetFirstNode(BitmapList* list, uint8_t* destination, int32_t* inOutLength,
                           int64_t* outOffset);

// Merges a received slice whose first bit stands for block blockIndex: it replaces bytes b to
// b + length - 1, b = (blockIndex - firstBlock) / 8 (truncating). BREL_ERANGE, changing nothing,
// when the slice lies outside the bitmap. setCount is not recomputed.
int BitmapListUpdateInfo(BitmapList* list, const uint8_t* source, int32_t length,
                         uint32_t blockIndex);

// Marks a block held. 1 when the bit was newly set, 0 when it was already set or the block lies
// outside the list (the receiver writes a block only on 1). On the receiver validLen becomes the
// index of the highest byte holding a received block.
int BitmapListSetBit(BitmapList* list, uint32_t blockIndex);
// Clears a block's bit (its write failed). 1 when it was set, else 0.
int BitmapListClearBit(BitmapList* list, uint32_t blockIndex);

// The receiver reports that everything below blockIndex is held: moves posFirst (and the first
// resend bucket); reaching the end marks the sender's copy complete. Bits are not touched.
int BitmapListUpdateFirstIndex(BitmapList* list, uint32_t blockIndex);

// True when every block is held (setCount == blockCount).
bool BitmapListCheckCompleted(const BitmapList* list);
// Blocks held counted from the start of the file: firstBlock + posFirst * 8 + the set bits of
// bytes posFirst .. validLen - 1.
int64_t BitmapListGetCount(BitmapList* list);
// firstBlock + posFirst * 8: the first block that is possibly missing.
uint32_t BitmapListGetFirstBitIndex(BitmapList* list);
// Copies bytes posFirst .. validLen - 1 into a new buffer (*outCopy, to be released with
// std::free) and stores the absolute block of its first bit in *outFirstIndex. Returns the byte
// count, 0 (nothing allocated) when the slice is empty or memory is short.
int32_t BitmapListGetValidBitmap(BitmapList* list, uint8_t** outCopy, uint32_t* outFirstIndex);

// The block to send next, on the list's own clock (milliseconds since timeBase). Once every block
// is held it returns firstBlock + posFirst * 8, which may lie just past the file's last block:
// callers skip blocks that lie beyond the file.
uint32_t BitmapListNextBlock(BitmapList* list);
// The same choice at a given instant of the list's clock, so that callers and tests can run it on
// a simulated clock.
uint32_t BitmapListNextBlockAt(BitmapList* list, uint32_t nowMs);
// Milliseconds elapsed since the list's timeBase (unsigned 32-bit).
uint32_t BitmapListNow(const BitmapList* list);

// Resend timeout from a round-trip time (ms): 2 * rtt within [500, 4000], 500 below that range,
// rtt * 3 / 2 above it.
void BitmapUpdateRTMO(BitmapList* list, int32_t rtt);
