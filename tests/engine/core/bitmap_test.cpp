// The block bitmap: layout, bit operations, merges from acknowledgements, the resend timeout and
// the choice of the next block to send on a simulated clock.
#include "bitmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_support.h"

namespace {

// Lets unique_ptr release lists through DestroyBitmapList. Make returns an empty pointer when
// creation is refused.
struct ListDeleter {
  void operator()(BitmapList* list) const { DestroyBitmapList(list); }
};
using ListPtr = std::unique_ptr<BitmapList, ListDeleter>;

// A bucketBytes of 0 selects kBitmapBucketBytes, as the empty-shell test shows.
ListPtr Make(int64_t fileSize, int64_t offset, int32_t blockSize, int32_t bucketBytes = 0) {
  return ListPtr(CreateBitmapList(fileSize, offset, blockSize, bucketBytes));
}

// ---- Layout ------------------------------------------------------------------------------

struct LayoutCase {
  const char* what;
  int64_t fileSize;
  int64_t offset;
  int32_t blockSize;
  uint32_t blockCount;
  uint32_t bitmapBytes;
  int64_t firstBlock;
  int32_t bucketCount;
};

class BitmapLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BitmapLayout, CountsBlocksBytesAndBuckets) {
  const LayoutCase& c = GetParam();
  ListPtr list = Make(c.fileSize, c.offset, c.blockSize);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->blockCount, c.blockCount);
  EXPECT_EQ(list->bitmapBytes, c.bitmapBytes);
  EXPECT_EQ(list->firstBlock, c.firstBlock);
  EXPECT_EQ(list->bucketCount, c.bucketCount);
  const BucketRec& last = list->buckets[c.bucketCount - 1];
  // Buckets default to 800 bytes, that is 6400 bits. The last bucket starts at (bucketCount - 1) *
  // 6400, and its byteCount ends exactly at bitmapBytes, so a partial last bucket is shorter.
  EXPECT_EQ(last.firstBit, static_cast<uint32_t>((c.bucketCount - 1) * 800 * 8));
  EXPECT_EQ(static_cast<uint32_t>(last.firstBit / 8 + last.byteCount), c.bitmapBytes);
  EXPECT_FALSE(BitmapListCheckCompleted(list.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BitmapLayout,
    ::testing::Values(LayoutCase{"exact multiple", 16 * 1024, 0, 1024, 16, 2, 0, 1},
                      LayoutCase{"one byte more", 16 * 1024 + 1, 0, 1024, 17, 3, 0, 1},
                      LayoutCase{"one block", 1, 0, 992, 1, 1, 0, 1},
                      LayoutCase{"eight blocks", 8 * 992, 0, 992, 8, 1, 0, 1},
                      LayoutCase{"nine blocks", 8 * 992 + 1, 0, 992, 9, 2, 0, 1},
                      LayoutCase{"one full bucket", 6400 * 992, 0, 992, 6400, 800, 0, 1},
                      LayoutCase{"a bucket and a block", 6400 * 992 + 1, 0, 992, 6401, 801, 0, 2},
                      LayoutCase{"from an offset", 10240, 5000, 1024, 6, 1, 4, 1},
                      LayoutCase{"10 GB", 10000000000, 0, 992, 10080646, 1260081, 0, 1576}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return name;
    });

TEST(BitmapCreate, RefusesImpossibleLayouts) {
  // Refused: a zero block size for a non-empty file, a negative offset, an offset at the end of
  // the file, and a negative size.
  EXPECT_EQ(Make(1000, 0, 0), nullptr);
  EXPECT_EQ(Make(1000, -1, 100), nullptr);
  EXPECT_EQ(Make(1000, 1000, 100), nullptr);
  EXPECT_EQ(Make(-5, 0, 100), nullptr);
  // The last block of the file needs an index of 32 bits or fewer.
  // Every bit, padding included, needs a 32-bit index: the last block may be UINT32_MAX - 8.
  const int64_t limit = 2 * (int64_t{UINT32_MAX} - 8) + 2;
  // With 2-byte blocks, limit bytes end in block UINT32_MAX - 8 and are accepted; one more byte
  // adds block UINT32_MAX - 7 and is refused.
  EXPECT_NE(Make(limit, limit - 100, 2), nullptr);
  EXPECT_EQ(Make(limit + 1, limit - 100, 2), nullptr);
  EXPECT_EQ(Make(int64_t{1} << 40, 0, 1), nullptr);
}

TEST(BitmapCreate, EmptyShellHasTheDefaults) {
  // A zero-size file with block size 0 is accepted as a shell with no bits array. In it, setting a
  // bit changes nothing and the next block is 0.
  ListPtr list = Make(0, 0, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->bits, nullptr);
  EXPECT_EQ(list->bucketBytes, kBitmapBucketBytes);
  EXPECT_EQ(list->maxWindow, kBitmapMaxWindow);
  EXPECT_EQ(list->rtmo.load(), 2000u);
  EXPECT_EQ(list->resendBucket, -1);
  EXPECT_EQ(BitmapListSetBit(list.get(), 0), 0);
  EXPECT_EQ(BitmapListNextBlock(list.get()), 0u);
}

TEST(CountBits, UsesEveryByte) {
  const uint8_t data[] = {0x00, 0xFF, 0x81, 0x7E, 0x01};
  // Population count over the given bytes: 0 + 8 + 2 + 6 + 1 = 17. A length of 0 counts nothing.
  EXPECT_EQ(CountBits(data, sizeof data), 0 + 8 + 2 + 6 + 1);
  EXPECT_EQ(CountBits(data, 0), 0);
}

// ---- Bit operations ----------------------------------------------------------------------

TEST(BitmapSetBit, SetsOnceAndCountsOnce) {
  ListPtr list = Make(100 * 1024, 0, 1024);
  EXPECT_EQ(BitmapListSetBit(list.get(), 9), 1);
  // Only a change from clear to set returns 1 and raises setCount, so a repeated acknowledgement
  // is counted once.
  EXPECT_EQ(BitmapListSetBit(list.get(), 9), 0);
  EXPECT_EQ(list->setCount.load(), 1);
  EXPECT_EQ(list->bits[1], 0x40);  // block 9: byte 1, second bit from the top
}

TEST(BitmapSetBit, IgnoresBlocksOutsideTheList) {
  ListPtr list = Make(10240, 2048, 1024);  // blocks 2..9
  EXPECT_EQ(BitmapListSetBit(list.get(), 1), 0);
  EXPECT_EQ(BitmapListSetBit(list.get(), 10), 0);  // beyond the end of the file
  EXPECT_EQ(BitmapListSetBit(list.get(), UINT32_MAX), 0);
  // Bits are indexed from firstBlock, so block 2 is the top bit of byte 0.
  EXPECT_EQ(BitmapListSetBit(list.get(), 2), 1);
  EXPECT_EQ(list->bits[0], 0x80);
  EXPECT_EQ(list->setCount.load(), 1);
}

TEST(BitmapSetBit, TracksHighestByteAndFirstIncompleteByte) {
  ListPtr list = Make(100 * 1024, 0, 1024);
  for (uint32_t k = 0; k < 8; ++k) BitmapListSetBit(list.get(), k);
  EXPECT_EQ(list->validLen, 0);  // the highest byte holding a block is byte 0
  EXPECT_EQ(list->posFirst, 0);  // posFirst stays below validLen
  BitmapListSetBit(list.get(), 20);
  EXPECT_EQ(list->validLen, 2);
  EXPECT_EQ(list->posFirst, 1);

  uint8_t* copy = nullptr;
  uint32_t first = 0;
  // The copy starts at posFirst. first is the block of that byte's top bit, here byte 1, so 8 +
  // firstBlock 0.
  ASSERT_EQ(BitmapListGetValidBitmap(list.get(), &copy, &first), 1);
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(copy[0], 0x00);
  std::free(copy);
  EXPECT_EQ(BitmapListGetCount(list.get()), 8);  // byte 2 (block 20) is not counted yet
  EXPECT_EQ(BitmapListGetFirstBitIndex(list.get()), 8u);
}

TEST(BitmapClearBit, UndoesASetAndMovesPosFirstBack) {
  ListPtr list = Make(100 * 1024, 0, 1024);
  for (uint32_t k = 0; k < 17; ++k) BitmapListSetBit(list.get(), k);
  ASSERT_EQ(list->posFirst, 2);
  // Clearing block 3 turns byte 0 from 0xFF into 0xEF, so posFirst falls back to that byte.
  // Clearing it again, or clearing a block never set, returns 0.
  EXPECT_EQ(BitmapListClearBit(list.get(), 3), 1);
  EXPECT_EQ(BitmapListClearBit(list.get(), 3), 0);
  EXPECT_EQ(BitmapListClearBit(list.get(), 90), 0);
  EXPECT_EQ(list->posFirst, 0);
  EXPECT_EQ(list->setCount.load(), 16);
  EXPECT_EQ(list->bits[0], 0xEF);
}

TEST(BitmapUpdateInfo, ReplacesTheSliceAndAdvancesPosFirst) {
  ListPtr list = Make(100 * 1024, 0, 1024);  // 13 bytes
  BitmapListSetBit(list.get(), 17);
  const uint8_t slice[] = {0xFF, 0x00, 0x0F};
  // The slice starts at byte (8 - firstBlock) / 8 = 1 and overwrites bytes 1..3. validLen becomes
  // 1 + 3 = 4.
  ASSERT_EQ(BitmapListUpdateInfo(list.get(), slice, 3, 8), 0);
  EXPECT_EQ(list->bits[1], 0xFF);
  EXPECT_EQ(list->bits[2], 0x00);  // block 17 was replaced, not merged
  EXPECT_EQ(list->bits[3], 0x0F);
  EXPECT_EQ(list->validLen, 4);
  EXPECT_EQ(list->posFirst, 0);  // byte 0 is still open
  const uint8_t full = 0xFF;
  ASSERT_EQ(BitmapListUpdateInfo(list.get(), &full, 1, 0), 0);
  // Byte 0 is now full and byte 1 was already 0xFF, so posFirst skips to byte 2, the first one not
  // full.
  EXPECT_EQ(list->posFirst, 2);
}

TEST(BitmapUpdateInfo, RefusesSlicesOutsideTheBitmap) {
  ListPtr list = Make(10240, 2048, 1024);  // firstBlock 2, 1 byte
  const uint8_t two[] = {0xFF, 0xFF};
  // Only one byte exists: two bytes from block 2 overrun it, and block 10 maps to byte 1.
  EXPECT_EQ(BitmapListUpdateInfo(list.get(), two, 2, 2), BREL_ERANGE);
  EXPECT_EQ(BitmapListUpdateInfo(list.get(), two, 1, 2 + 8), BREL_ERANGE);
  EXPECT_EQ(BitmapListUpdateInfo(list.get(), two, 1, 0), 0);  // (0 - 2) / 8 truncates to 0
  ListPtr far = Make(100 * 1024, 40 * 1024, 1024);            // firstBlock 40
  // Block 8 lies before firstBlock 40; the refused merge leaves validLen and the bits unchanged.
  EXPECT_EQ(BitmapListUpdateInfo(far.get(), two, 1, 8), BREL_ERANGE);
  EXPECT_EQ(far->validLen, 0);
  EXPECT_EQ(far->bits[0], 0);
}

TEST(BitmapUpdateFirstIndex, MovesPosFirstAndCompletesAtTheLastBlock) {
  ListPtr list = Make(64 * 1024, 0, 1024, 2);  // 64 blocks, 8 bytes, buckets of 2 bytes
  // Index 39 means blocks 0..39 are held: posFirst and validLen become (39 + 1) / 8 = 5, and
  // firstBucket becomes 5 / 2 = 2.
  EXPECT_EQ(BitmapListUpdateFirstIndex(list.get(), 39), 0);
  EXPECT_EQ(list->posFirst, 5);
  EXPECT_EQ(list->validLen, 5);
  EXPECT_EQ(list->firstBucket, 2);
  EXPECT_FALSE(BitmapListCheckCompleted(list.get()));
  EXPECT_EQ(BitmapListUpdateFirstIndex(list.get(), 63), 0);
  // Index 63 would give byte 8, but posFirst stops at the last byte, 7, and the list reports
  // itself complete.
  EXPECT_EQ(list->posFirst, 7);
  EXPECT_TRUE(BitmapListCheckCompleted(list.get()));
  EXPECT_EQ(list->bits[0], 0);  // the bits themselves are untouched
}

TEST(BitmapUpdateFirstIndex, IgnoresIndicesBeforeTheList) {
  ListPtr list = Make(100 * 1024, 40 * 1024, 1024);  // firstBlock 40
  list->posFirst = 2;
  // Indices below firstBlock - 1 are ignored. firstBlock - 1 itself resets posFirst to 0, since no
  // block of the list is held yet.
  BitmapListUpdateFirstIndex(list.get(), 38);
  EXPECT_EQ(list->posFirst, 2);
  BitmapListUpdateFirstIndex(list.get(), 39);  // firstBlock - 1: nothing below is missing
  EXPECT_EQ(list->posFirst, 0);
}

TEST(BitmapGetFirstNode, CopiesFromPosFirstUpToTheAskedLength) {
  ListPtr list = Make(100 * 1024, 5000, 1024);
  const uint8_t slice[] = {0xFF, 0x12, 0x34, 0x56};
  BitmapListUpdateInfo(list.get(), slice, 4, 4);
  uint8_t out[8] = {};
  int32_t n = 2;
  int64_t offset = 0;
  // Copying starts at posFirst (byte 1, because byte 0 is 0xFF), and offset reports the list's
  // creation offset.
  ASSERT_EQ(BitmapListGetFirstNode(list.get(), out, &n, &offset), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(offset, 5000);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  n = 8;
  BitmapListGetFirstNode(list.get(), out, &n, &offset);
  // Asking for 8 bytes gives only the 3 from posFirst up to validLen 4.
  EXPECT_EQ(n, 3);
}

struct RtmoCase {
  int32_t rtt;
  uint32_t rtmo;
};

TEST(BitmapUpdateRTMO, DoublesTheRoundTripWithinItsBounds) {
  // Up to an rtt of 2000 the timeout is 2 * rtt with a floor of 500; above it the timeout is 1.5 *
  // rtt, truncated: 2001 gives 3001 and 10000 gives 15000.
  const RtmoCase cases[] = {{0, 500},     {100, 500},   {249, 500},   {250, 500},
                            {1000, 2000}, {2000, 4000}, {2001, 3001}, {10000, 15000}};
  ListPtr list = Make(1000, 0, 100);
  for (const RtmoCase& c : cases) {
    BitmapUpdateRTMO(list.get(), c.rtt);
    EXPECT_EQ(list->rtmo.load(), c.rtmo) << "rtt " << c.rtt;
  }
}

// ---- Choosing the next block -------------------------------------------------------------

std::vector<uint32_t> Next(BitmapList* list, int calls, uint32_t now) {
  std::vector<uint32_t> blocks;
  // Every call uses the same simulated time now.
  for (int i = 0; i < calls; ++i) blocks.push_back(BitmapListNextBlockAt(list, now));
  return blocks;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> blocks;
  for (uint32_t k = from; k < to; ++k) blocks.push_back(k);
  return blocks;
}

TEST(BitmapNextBlock, OneBlockFileAlwaysGivesBlockZero) {
  ListPtr list = Make(500, 0, 992);
  // A file smaller than one block only ever has block 0 to give, complete or not.
  EXPECT_EQ(Next(list.get(), 5, 10), std::vector<uint32_t>(5, 0));
  BitmapListSetBit(list.get(), 0);
  EXPECT_TRUE(BitmapListCheckCompleted(list.get()));
  EXPECT_EQ(Next(list.get(), 3, 5000), std::vector<uint32_t>(3, 0));
}

TEST(BitmapNextBlock, FirstPassGoesInFileOrderThenCyclesOverClearBlocks) {
  ListPtr list = Make(20 * 100, 0, 100);
  // With nothing acknowledged, the second pass repeats the first in file order.
  EXPECT_EQ(Next(list.get(), 20, 1), Range(0, 20));
  EXPECT_EQ(Next(list.get(), 20, 1), Range(0, 20));
  const uint8_t acked[] = {0xFF, 0xBF, 0x00};  // blocks 9 and 16..19 still missing
  BitmapListUpdateInfo(list.get(), acked, 3, 0);
  std::set<uint32_t> seen;
  for (uint32_t k : Next(list.get(), 20, 1)) seen.insert(k);
  // The padding blocks 20..23 in byte 2 are never handed out, although their bits are clear.
  EXPECT_EQ(seen, (std::set<uint32_t>{9, 16, 17, 18, 19}));
}

// With every bit set (padding included, as a merged slice may set it) posFirst reaches the end of
// the bitmap and the block returned lies past the file: the sender skips it.
TEST(BitmapNextBlock, EverythingHeldGivesTheBlockPastTheBitmap) {
  ListPtr list = Make(10 * 100, 0, 100);  // 10 blocks, 2 bytes
  const uint8_t all[] = {0xFF, 0xFF};
  BitmapListUpdateInfo(list.get(), all, 2, 0);
  // posFirst equals bitmapBytes, so the block given is 2 * 8 = 16.
  EXPECT_EQ(list->posFirst, 2);
  EXPECT_EQ(Next(list.get(), 2, 1), (std::vector<uint32_t>{16, 16}));
}

TEST(BitmapNextBlock, StartsFromTheListsFirstBlock) {
  ListPtr list = Make(100 * 1024, 24 * 1024, 1024);
  EXPECT_EQ(Next(list.get(), 3, 1), Range(24, 27));
}

TEST(BitmapNextBlock, OpeningABucketsLastByteStampsIt) {
  // 48 blocks make 6 bytes, and buckets of 2 bytes make 3 buckets; a bucket is stamped when its
  // last byte (1, 3 or 5) is first opened.
  ListPtr list = Make(48 * 10, 0, 10, 2);  // 48 blocks, 6 bytes, buckets of 2 bytes
  EXPECT_EQ(Next(list.get(), 8, 7), Range(0, 8));
  EXPECT_EQ(list->buckets[0].lastSendTime, 0u);
  EXPECT_EQ(Next(list.get(), 1, 9), Range(8, 9));  // opens byte 1, bucket 0's last byte
  EXPECT_EQ(list->buckets[0].lastSendTime, 9u);
  EXPECT_EQ(Next(list.get(), 15, 11), Range(9, 24));
  EXPECT_EQ(list->buckets[1].lastSendTime, 0u);
  EXPECT_EQ(Next(list.get(), 1, 13), Range(24, 25));  // opens byte 3
  EXPECT_EQ(list->buckets[1].lastSendTime, 13u);
  EXPECT_EQ(Next(list.get(), 16, 17), Range(25, 41));  // block 40 opens the file's last byte
  EXPECT_EQ(list->buckets[2].lastSendTime, 17u);
  EXPECT_EQ(list->buckets[0].lastSendTime, 9u);
}

TEST(BitmapNextBlock, AStampAtTimeZeroStillCounts) {
  ListPtr list = Make(48 * 10, 0, 10, 2);
  // Time 0 is stored as 1, because a stamp of 0 reads as never sent.
  Next(list.get(), 48, 0);
  EXPECT_EQ(list->buckets[0].lastSendTime, 1u);
  EXPECT_EQ(list->buckets[2].lastSendTime, 1u);
}

// 160 blocks of 10 bytes, buckets of 2 bytes (16 blocks): blocks 0..31 go out at t = 10, which
// opens bytes 0..3 and stamps buckets 0 and 1; the receiver then reports all of them but 12.
class BitmapResend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Next(list_.get(), 32, 10), Range(0, 32));
    ASSERT_EQ(list_->buckets[0].lastSendTime, 10u);
    ASSERT_EQ(list_->buckets[1].lastSendTime, 10u);
    // Byte 1 is 0xF7, with its fifth bit from the top clear, so block 8 + 4 = 12 is missing; byte
    // 0 is full, so posFirst becomes 1.
    const uint8_t acked[] = {0xFF, 0xF7, 0xFF, 0xFF};
    ASSERT_EQ(BitmapListUpdateInfo(list_.get(), acked, 4, 0), 0);
    ASSERT_EQ(list_->posFirst, 1);
  }
  ListPtr list_ = Make(160 * 10, 0, 10, 2);
};

TEST_F(BitmapResend, NothingIsResentBeforeTheTimeout) {
  // At t = 2009 only 1999 ms have passed since the stamp at 10, short of the default 2000, so new
  // blocks go out.
  EXPECT_EQ(Next(list_.get(), 3, 10 + 1999), Range(32, 35));
  EXPECT_EQ(list_->resendBucket, -1);
}

TEST_F(BitmapResend, ADueBucketSendsItsClearBlocksFirst) {
  brel_test::LogCapture log(BREL_LOG_INFO);
  // At exactly 2000 ms the due bucket gives its clear block 12 before sending resumes with new
  // blocks.
  EXPECT_EQ(Next(list_.get(), 3, 10 + 2000), (std::vector<uint32_t>{12, 32, 33}));
  EXPECT_NE(log.Text().find("Start resent bucket 0, block id 12\n"), std::string::npos);
  EXPECT_EQ(list_->buckets[0].lastSendTime, 2010u);  // the pass ended and restamped it
  EXPECT_EQ(list_->buckets[1].lastSendTime, 2010u);  // scanned, nothing clear: restamped too
  EXPECT_EQ(list_->resendBucket, -1);
  // Still clear one timeout later: sent again.
  EXPECT_EQ(Next(list_.get(), 1, 4009), (std::vector<uint32_t>{34}));
  EXPECT_EQ(Next(list_.get(), 1, 4010), (std::vector<uint32_t>{12}));
}

TEST_F(BitmapResend, AnAcknowledgedBlockIsNotResent) {
  const uint8_t acked[] = {0xFF, 0xFF, 0xFF, 0xFF};
  BitmapListUpdateInfo(list_.get(), acked, 4, 0);
  // Block 12 is now set, so the due bucket has nothing to give and new blocks continue.
  EXPECT_EQ(Next(list_.get(), 3, 5000), Range(32, 35));
}

TEST_F(BitmapResend, AShorterRoundTripBringsTheResendForward) {
  // An rtt of 100 gives the floor of 500, so the bucket stamped at 10 falls due at 510.
  BitmapUpdateRTMO(list_.get(), 100);  // 500 ms
  EXPECT_EQ(Next(list_.get(), 1, 509), (std::vector<uint32_t>{32}));
  EXPECT_EQ(Next(list_.get(), 1, 510), (std::vector<uint32_t>{12}));
}

TEST(BitmapNextBlock, AFullWindowOpensNothingUntilPosFirstAdvances) {
  ListPtr list = Make(160 * 10, 0, 10);
  // Only 2 bytes past posFirst may be opened, so blocks 0..15 repeat.
  BitmapListSetMaxWindow(list.get(), 2);
  for (uint32_t k : Next(list.get(), 100, 1)) EXPECT_LT(k, 16u);
  const uint8_t first = 0xFF;
  BitmapListUpdateInfo(list.get(), &first, 1, 0);  // posFirst 0 -> 1
  std::set<uint32_t> seen;
  for (uint32_t k : Next(list.get(), 100, 1)) seen.insert(k);
  // After posFirst moves to 1, the window spans bytes 1..2, that is blocks 8..23.
  EXPECT_EQ(*seen.begin(), 8u);
  EXPECT_EQ(*seen.rbegin(), 23u);  // one more byte opened, no further
}

// Sender and receiver threads on one list, as in a transfer; run under the thread sanitizer.
TEST(BitmapConcurrency, SendAndAcknowledgeThreadsShareTheList) {
  // Four default buckets of 6400 blocks each. The main thread acts as the receiver: it fills one
  // bucket at a time, moves the first index past it and updates the timeout.
  ListPtr list = Make(6400 * 4 * 10, 0, 10);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      uint32_t k = BitmapListNextBlock(list.get());
      // The block past the bitmap may be returned once everything is held, so the bound allows up
      // to 8 padding blocks.
      ASSERT_LT(k, list->blockCount + 8);
    }
  });
  std::vector<uint8_t> full(800, 0xFF);
  for (uint32_t bucket = 0; bucket < 4; ++bucket) {
    BitmapListUpdateInfo(list.get(), full.data(), 800, bucket * 6400);
    BitmapListUpdateFirstIndex(list.get(), bucket * 6400 + 6399);
    BitmapUpdateRTMO(list.get(), 300);
  }
  done = true;
  sender.join();
  EXPECT_TRUE(BitmapListCheckCompleted(list.get()));
}

TEST(BitmapConcurrency, ReceiverAndTimerThreadsShareTheList) {
  ListPtr list = Make(20000 * 10, 0, 10);
  std::thread receiver([&] {
    // Each block is set exactly once, so each set must report a change.
    for (uint32_t k = 0; k < 20000; ++k) ASSERT_EQ(BitmapListSetBit(list.get(), k), 1);
  });
  while (!BitmapListCheckCompleted(list.get())) {
    uint8_t* copy = nullptr;
    uint32_t first = 0;
    if (BitmapListGetValidBitmap(list.get(), &copy, &first) > 0)
      std::free(copy);
    // Polls the readers while bits are still being set; every copy is freed, and the count must
    // never exceed the block count.
    EXPECT_LE(BitmapListGetCount(list.get()), 20000);
    BitmapListGetFirstBitIndex(list.get());
  }
  receiver.join();
  EXPECT_EQ(list->setCount.load(), 20000);
}

}  // namespace
