/*
 * Keeps one bit per block of a file region, set once the block is reported held and stored most
 * significant bit first in each byte, and chooses which block a sender transmits next. The layout
 * splits the bitmap bytes into buckets, each recording when it was last sent. posFirst is the
 * first byte not all ones and validLen the number of bytes opened for sending; the update calls
 * move both and keep setCount. BitmapListNextBlockAt holds the list's mutex and tries in turn to
 * continue a bucket resend, start one on a bucket older than rtmo, send inside or widen the
 * window, then rescan from posFirst.
 */
#include "bitmap.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "brel.h"
#include "log.h"
#include "utils_time.h"

namespace {

// Popcount table: a byte's count is its low bit plus the count of the byte shifted right, e.g. 6
// gives 0 + count(3) = 0 + 1 + count(1) = 2.
constexpr std::array<uint8_t, 256> MakeBitCounts() {
  std::array<uint8_t, 256> counts{};
  for (int i = 0; i < 256; ++i) counts[i] = static_cast<uint8_t>((i & 1) + counts[i / 2]);
  return counts;
}

constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

// Bit r lives in byte r/8 with the most significant bit first, so r = 10 tests bits[1] & 0x20.
bool IsSet(const uint8_t* bits, int64_t r) {
  return (bits[r >> 3] & (0x80u >> (r & 7))) != 0;
}

// First clear bit in [from, end), or -1.
int64_t FindClear(const uint8_t* bits, int64_t from, int64_t end) {
  int64_t r = from;
  while (r < end) {
    // Inverting the byte and masking off the bits before r leaves only the clear bits at or after
    // r.
    unsigned clear = ~bits[r >> 3] & (0xFFu >> (r & 7)) & 0xFFu;
    if (clear) {
      // clz counts over 32 bits, so subtracting 24 gives the position inside the byte; e.g. r = 10
      // on byte 0xF0 gives clear 0x0F, clz 28, hit 8 + 4 = 12.
      int64_t hit = (r & ~int64_t{7}) + (__builtin_clz(clear) - 24);
      return hit < end ? hit : -1;
    }
    r = (r & ~int64_t{7}) + 8;
  }
  return -1;
}

// Relative bit -> absolute block index (the layout keeps every block index within 32 bits).
uint32_t Absolute(const BitmapList* list, int64_t r) {
  return static_cast<uint32_t>(list->firstBlock + r);
}

// Relative index of an absolute block, or -1 when the block lies outside the list.
int64_t Relative(const BitmapList* list, uint32_t blockIndex) {
  int64_t r = static_cast<int64_t>(blockIndex) - list->firstBlock;
  return r >= 0 && r < static_cast<int64_t>(list->blockCount) ? r : -1;
}

// One past the bucket's last bit; in the last bucket this includes the padding bits after
// blockCount.
int64_t BucketEnd(const BucketRec& bucket) {
  return static_cast<int64_t>(bucket.firstBit) + 8 * static_cast<int64_t>(bucket.byteCount);
}

// lastSendTime 0 means "not yet", so a stamp in the clock's first millisecond is recorded as 1.
void Stamp(BucketRec* bucket, uint32_t now) {
  bucket->lastSendTime = now != 0 ? now : 1;
}

// Stops at validLen, so posFirst never runs past the opened bytes.
void AdvancePosFirst(BitmapList* list) {
  while (list->posFirst < list->validLen && list->bits[list->posFirst] == 0xFF) ++list->posFirst;
}

// Last relative block open for first-time sending.
int64_t OpenEnd(const BitmapList* list) {
  // validLen bytes open 8*validLen bits, capped at the last real block; e.g. validLen 2 with 11
  // blocks gives min(15, 10) = 10.
  return std::min(static_cast<int64_t>(list->validLen) * 8 - 1,
                  static_cast<int64_t>(list->blockCount) - 1);
}

// The stamp makes StartResend wait another rtmo before sweeping this bucket again.
void FinishResend(BitmapList* list, BucketRec* bucket, uint32_t now) {
  Stamp(bucket, now);
  list->resendBucket = -1;
}

// Step 1: continue the resend pass under way.
bool ContinueResend(BitmapList* list, uint32_t now, int64_t* r) {
  if (list->resendBucket < 0)
    return false;
  BucketRec* bucket = &list->buckets[list->resendBucket];
  int64_t end = BucketEnd(*bucket);
  // resendCursor is the bit after the last one resent, so each call resumes the sweep where the
  // previous one stopped.
  int64_t hit = FindClear(list->bits, list->resendCursor, end);
  if (hit < 0) {
    FinishResend(list, bucket, now);
    return false;
  }
  list->resendCursor = hit + 1;
  if (list->resendCursor == end)
    FinishResend(list, bucket, now);
  *r = hit;
  return true;
}

// Step 2: start a resend pass on the first due bucket that still holds a clear bit. Buckets
// whose last byte has not been opened yet end the search.
bool StartResend(BitmapList* list, uint32_t now, int64_t* r) {
  // Relaxed load, since BitmapUpdateRTMO stores rtmo without taking the list lock.
  uint32_t rtmo = list->rtmo.load(std::memory_order_relaxed);
  for (int32_t i = list->firstBucket; i < list->bucketCount; ++i) {
    BucketRec* bucket = &list->buckets[i];
    // SendFirstTime stamps a bucket only when its last byte is opened, so an unstamped bucket has
    // not been sent in full yet.
    if (bucket->lastSendTime == 0)
      break;
    // Not due yet: with rtmo 500 and lastSendTime 1000 the bucket is skipped until now reaches
    // 1500.
    if (now < bucket->lastSendTime + rtmo)
      continue;
    list->resendBucket = i;
    int64_t end = BucketEnd(*bucket);
    // Bytes before posFirst are all ones, so the search starts no earlier than posFirst*8.
    int64_t start = std::max<int64_t>(bucket->firstBit, static_cast<int64_t>(list->posFirst) * 8);
    int64_t hit = FindClear(list->bits, start, end);
    if (hit < 0)
      continue;  // resendBucket keeps i; the next call finishes it in step 1
    list->resendCursor = hit + 1;
    BREL_LOGI("Start resent bucket %d, block id %d\n", i, static_cast<int>(hit));
    if (list->resendCursor == end)
      FinishResend(list, bucket, now);
    *r = hit;
    return true;
  }
  return false;
}

// Steps 3 to 5: first-time sending inside the opened bytes, else open one more byte.
bool SendFirstTime(BitmapList* list, uint32_t now, int64_t* r) {
  // A fresh list has at least its first byte open, so sending starts at relative block 0.
  if (list->validLen < 1)
    list->validLen = 1;
  int64_t end = OpenEnd(list);
  int64_t count = list->blockCount;
  if (list->sendCursor <= end) {
    int64_t hit = FindClear(list->bits, list->sendCursor, end + 1);
    if (hit >= 0) {
      list->sendCursor = hit + 1;
      // Wrapping to posFirst*8 after the last block lets later calls come back to blocks still
      // clear.
      if (list->sendCursor >= count)
        list->sendCursor = static_cast<int64_t>(list->posFirst) * 8;
      *r = hit;
      return true;
    }
  }
  // Parks the cursor on the last opened bit so the increment below lands on the first bit of the
  // new byte.
  list->sendCursor = end;
  if (static_cast<int64_t>(list->validLen) * 8 - 1 >= count)
    list->sendCursor = static_cast<int64_t>(list->posFirst) * 8;
  // The window counts opened bytes not yet fully held; opening stops at maxWindow or at the end of
  // the bitmap.
  bool windowOpen = list->validLen - list->posFirst < list->maxWindow;
  if (!windowOpen || static_cast<uint32_t>(list->validLen) >= list->bitmapBytes)
    return false;
  list->sendCursor += 1;
  list->validLen += 1;
  // A bucket is stamped when its last byte opens or the file's last block does; e.g. with
  // bucketBytes 4, validLen reaching 4 stamps bucket (4-1)/4 = 0.
  if (list->validLen % list->bucketBytes == 0 ||
      static_cast<int64_t>(list->validLen) * 8 >= count) {
    int32_t bucket = (list->validLen - 1) / list->bucketBytes;
    Stamp(&list->buckets[bucket], now);
    BREL_LOGD("Send bucket [%d] first time \n", bucket);
  }
  *r = list->sendCursor++;
  return true;
}

// Step 6: window full or every block opened: the first clear bit from posFirst on.
int64_t Rescan(BitmapList* list) {
  // Used when nothing can be opened; with no clear opened bit it returns posFirst*8 itself.
  int64_t start = static_cast<int64_t>(list->posFirst) * 8;
  list->sendCursor = start;
  int64_t hit = FindClear(list->bits, start, OpenEnd(list) + 1);
  if (hit < 0)
    return start;
  list->sendCursor = hit + 1 >= static_cast<int64_t>(list->blockCount) ? start : hit + 1;
  return hit;
}

}  // namespace

// Makes ceil(bitmapBytes/bucketBytes) buckets: 10 bytes in buckets of 4 give byte counts 4, 4 and
// 2 at bits 0, 32 and 64. calloc leaves every lastSendTime 0, meaning not yet sent.
BucketRec* BucketRecCreate(uint32_t bitmapBytes, int32_t bucketBytes, int32_t* count) {
  if (bitmapBytes == 0 || bucketBytes <= 0)
    return nullptr;
  uint32_t n = (bitmapBytes - 1) / static_cast<uint32_t>(bucketBytes) + 1;
  auto* buckets = static_cast<BucketRec*>(std::calloc(n, sizeof(BucketRec)));
  if (!buckets)
    return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t firstByte = i * static_cast<uint32_t>(bucketBytes);
    buckets[i].firstBit = firstByte * 8;
    buckets[i].byteCount =
        static_cast<int32_t>(std::min<uint32_t>(bitmapBytes - firstByte, bucketBytes));
  }
  if (count)
    *count = static_cast<int32_t>(n);
  return buckets;
}

void BucketRecDestroy(BucketRec* buckets) {
  std::free(buckets);
}

int BitmapListLayout(BitmapList* list, int64_t fileSize, int64_t offset, int32_t blockSize) {
  // A list that already has bits is rejected, so the layout is set once; bucketBytes must be set
  // beforehand, as CreateBitmapList does.
  if (!list || list->bits || fileSize <= 0 || blockSize <= 0 || offset < 0 || offset >= fileSize)
    return BREL_ECHECK;
  // Absolute block indices travel as 32-bit values: every bit of the bitmap, up to the end of
  // its last byte, must have one.
  if ((fileSize - 1) / blockSize > static_cast<int64_t>(UINT32_MAX) - 8)
    return BREL_ECHECK;
  // Blocks from offset to the end of the file, rounded up; fileSize 10000, offset 0 and blockSize
  // 992 give 11 blocks and 2 bitmap bytes.
  int64_t blockCount = (fileSize - offset - 1) / blockSize + 1;
  uint32_t bitmapBytes = static_cast<uint32_t>((blockCount - 1) / 8 + 1);
  auto* bits = static_cast<uint8_t*>(std::calloc(bitmapBytes, 1));
  int32_t bucketCount = 0;
  BucketRec* buckets =
      bits ? BucketRecCreate(bitmapBytes, list->bucketBytes, &bucketCount) : nullptr;
  if (!buckets) {
    std::free(bits);
    return BREL_ENOMEM;
  }
  // Fields change only after both allocations succeed, so a failed layout leaves the list as it
  // was.
  list->fileSize = fileSize;
  list->offset = offset;
  list->blockSize = blockSize;
  list->blockCount = static_cast<uint32_t>(blockCount);
  list->bitmapBytes = bitmapBytes;
  // Absolute index of the block containing offset; relative bit r stands for block firstBlock + r.
  list->firstBlock = offset / blockSize;
  list->bits = bits;
  list->buckets = buckets;
  list->bucketCount = bucketCount;
  return 0;
}

BitmapList* CreateBitmapList(int64_t fileSize, int64_t offset, int32_t blockSize,
                             int32_t bucketBytes) {
  // fileSize 0 gives a list with no bits, laid out later through BitmapListLayout; until then
  // every query sees bits null.
  if (fileSize < 0)
    return nullptr;
  auto* list = new (std::nothrow) BitmapList;
  if (!list)
    return nullptr;
  list->fileSize = fileSize;
  list->offset = offset;
  list->blockSize = blockSize;
  list->bucketBytes = bucketBytes > 0 ? bucketBytes : kBitmapBucketBytes;
  TimeNow(&list->timeBase);
  if (fileSize > 0 && BitmapListLayout(list, fileSize, offset, blockSize) != 0) {
    DestroyBitmapList(list);
    return nullptr;
  }
  return list;
}

void DestroyBitmapList(BitmapList* list) {
  if (!list)
    return;
  std::free(list->bits);
  BucketRecDestroy(list->buckets);
  delete list;
}

int64_t CountBits(const uint8_t* data, size_t length) {
  int64_t count = 0;
  for (size_t i = 0; i < length; ++i) count += kBitCounts[data[i]];
  return count;
}

void BitmapListSetMaxWindow(BitmapList* list, int32_t maxWindow) {
  std::lock_guard<std::mutex> guard(list->lock);
  list->maxWindow = maxWindow;
}

int BitmapListGetFirstNode(BitmapList* list, uint8_t* destination, int32_t* inOutLength,
                           int64_t* outOffset) {
  // Copies at most *inOutLength of the opened bytes from posFirst; a negative difference clamps to
  // 0.
  int32_t n = std::max(0, std::min(*inOutLength, list->validLen - list->posFirst));
  if (n > 0)
    std::memcpy(destination, list->bits + list->posFirst, static_cast<size_t>(n));
  *inOutLength = n;
  *outOffset = list->offset;
  return 0;
}

int BitmapListUpdateInfo(BitmapList* list, const uint8_t* source, int32_t length,
                         uint32_t blockIndex) {
  BREL_LOGD("Update bitmap: off: %u , len %d\n", blockIndex, length);
  if (length > 0 && !source)
    return BREL_EINVAL;
  std::lock_guard<std::mutex> guard(list->lock);
  // Truncation toward zero maps a blockIndex up to 7 blocks before firstBlock to byte 0 instead of
  // rejecting it.
  int64_t b = (static_cast<int64_t>(blockIndex) - list->firstBlock) / 8;  // toward zero
  if (!list->bits || length < 0 || b < 0 || b + length > static_cast<int64_t>(list->bitmapBytes))
    return BREL_ERANGE;
  if (length > 0)
    std::memcpy(list->bits + b, source, static_cast<size_t>(length));
  // Copied bytes count as opened, and posFirst then skips any that are now all ones.
  list->validLen = std::max(list->validLen, static_cast<int32_t>(b + length));
  AdvancePosFirst(list);
  BREL_LOGD("posFirst %d, %d \n", list->posFirst, list->validLen);
  return 0;
}

int BitmapListSetBit(BitmapList* list, uint32_t blockIndex) {
  std::lock_guard<std::mutex> guard(list->lock);
  // A block beyond the end of the file comes from a faulty or hostile peer: it has no bit.
  int64_t r = list->bits ? Relative(list, blockIndex) : -1;
  // Returns 1 only for a newly set bit, so a duplicate never counts twice in setCount.
  if (r < 0 || IsSet(list->bits, r))
    return 0;
  list->bits[r >> 3] |= static_cast<uint8_t>(0x80u >> (r & 7));
  list->validLen = std::max(list->validLen, static_cast<int32_t>(r / 8));
  AdvancePosFirst(list);
  list->setCount.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int BitmapListClearBit(BitmapList* list, uint32_t blockIndex) {
  std::lock_guard<std::mutex> guard(list->lock);
  int64_t r = list->bits ? Relative(list, blockIndex) : -1;
  if (r < 0 || !IsSet(list->bits, r))
    return 0;
  list->bits[r >> 3] &= static_cast<uint8_t>(~(0x80u >> (r & 7)));
  // Moving posFirst back to the cleared byte brings the block within reach of StartResend and
  // Rescan again.
  list->posFirst = std::min(list->posFirst, static_cast<int32_t>(r / 8));
  list->setCount.fetch_sub(1, std::memory_order_relaxed);
  return 1;
}

int BitmapListUpdateFirstIndex(BitmapList* list, uint32_t blockIndex) {
  BREL_LOGD("Update first index %u \n", blockIndex);
  std::lock_guard<std::mutex> guard(list->lock);
  if (!list->bits || static_cast<int64_t>(blockIndex) < list->firstBlock - 1)
    return 0;
  // Marks blocks up to and including blockIndex, rounded down to whole bytes; firstBlock 0 and
  // blockIndex 15 give posFirst 2.
  int64_t pos = (static_cast<int64_t>(blockIndex) - list->firstBlock + 1) / 8;
  // At or past the last byte the whole file counts as held: posFirst stops on the last byte and
  // setCount becomes blockCount, so BitmapListCheckCompleted turns true.
  if (pos >= static_cast<int64_t>(list->bitmapBytes)) {
    pos = list->bitmapBytes - 1;
    list->setCount.store(list->blockCount, std::memory_order_relaxed);
  }
  list->posFirst = static_cast<int32_t>(pos);
  list->validLen = std::max(list->validLen, list->posFirst);
  // StartResend begins at firstBucket, skipping buckets wholly behind posFirst.
  list->firstBucket = list->posFirst / list->bucketBytes;
  return 0;
}

bool BitmapListCheckCompleted(const BitmapList* list) {
  return list->setCount.load(std::memory_order_relaxed) == static_cast<int64_t>(list->blockCount);
}

int64_t BitmapListGetCount(BitmapList* list) {
  std::lock_guard<std::mutex> guard(list->lock);
  int64_t held = 0;
  if (list->bits && list->validLen > list->posFirst)
    held = CountBits(list->bits + list->posFirst,
                     static_cast<size_t>(list->validLen - list->posFirst));
  // Bytes before posFirst are all held, so the count is firstBlock + 8*posFirst plus the set bits
  // in the opened bytes; firstBlock 0, posFirst 2 and one opened byte 0xF0 give 20.
  return list->firstBlock + static_cast<int64_t>(list->posFirst) * 8 + held;
}

uint32_t BitmapListGetFirstBitIndex(BitmapList* list) {
  std::lock_guard<std::mutex> guard(list->lock);
  return Absolute(list, static_cast<int64_t>(list->posFirst) * 8);
}

// The copy is malloc'ed and the caller frees it; when 0 is returned the outputs are left
// untouched.
int32_t BitmapListGetValidBitmap(BitmapList* list, uint8_t** outCopy, uint32_t* outFirstIndex) {
  std::lock_guard<std::mutex> guard(list->lock);
  int32_t n = list->validLen - list->posFirst;
  if (!list->bits || n <= 0)
    return 0;
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
  if (!copy)
    return 0;
  std::memcpy(copy, list->bits + list->posFirst, static_cast<size_t>(n));
  *outCopy = copy;
  *outFirstIndex = Absolute(list, static_cast<int64_t>(list->posFirst) * 8);
  return n;
}

uint32_t BitmapListNow(const BitmapList* list) {
  return TimeNowJiffies(&list->timeBase);
}

uint32_t BitmapListNextBlock(BitmapList* list) {
  return BitmapListNextBlockAt(list, BitmapListNow(list));
}

uint32_t BitmapListNextBlockAt(BitmapList* list, uint32_t nowMs) {
  std::lock_guard<std::mutex> guard(list->lock);
  if (!list->bits)
    return Absolute(list, 0);
  int64_t r = 0;
  // Due resends come before new blocks, and the rescan runs only when the window is full or every
  // byte is open.
  if (ContinueResend(list, nowMs, &r) || StartResend(list, nowMs, &r) ||
      SendFirstTime(list, nowMs, &r))
    return Absolute(list, r);
  return Absolute(list, Rescan(list));
}

void BitmapUpdateRTMO(BitmapList* list, int32_t rtt) {
  int64_t twice = 2 * static_cast<int64_t>(rtt);
  // Twice the rtt with a floor of 500, but 1.5*rtt once twice exceeds 4000: rtt 100 gives 500,
  // 1000 gives 2000, 3000 gives 4500.
  int64_t rtmo = twice < 500 ? 500 : twice > 4000 ? static_cast<int64_t>(rtt) * 3 / 2 : twice;
  list->rtmo.store(static_cast<uint32_t>(rtmo), std::memory_order_relaxed);
}
