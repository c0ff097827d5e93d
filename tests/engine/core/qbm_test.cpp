// The QBM resume file: its name, its byte layout, save/load round trips, and the rejection of
// damaged or malformed files; the engine's CRC-32.
#include "qbm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "byteorder.h"
#include "crc32.h"
#include "log.h"
#include "mem_storage.h"
#include "storage.h"
#include "test_support.h"

namespace {

using brel_test::MemStorage;

// Releases a list through DestroyBitmapList, so a ListPtr frees its list on every way out of a
// test, including a failed ASSERT that returns early.
struct ListDeleter {
  void operator()(BitmapList* list) const { DestroyBitmapList(list); }
};
using ListPtr = std::unique_ptr<BitmapList, ListDeleter>;

// A version-2 image written field by field, independently of the engine's writer.
struct ImageLayout {
  // The tests fill these members by position in their brace lists, in the order block size, file
  // size, offset, bits, length skew. The defaults describe a 100-block file (102400 / 1024) with
  // no stored bits at offset 0.
  uint16_t blockSize = 1024;
  int64_t fileSize = 100 * 1024;
  int64_t offset = 0;
  std::vector<uint8_t> bits;
  int32_t lengthSkew = 0;  // added to the length field
};

// Bytes 0-2 hold the magic, byte 3 the version, 4-7 a big-endian length, 8-9 the block size, 10-15
// zeros, 16-23 the file size and 24-31 the offset. The bitmap bytes and a trailing big-endian CRC
// follow. With two bitmap bytes the image is 32 + 2 + 4 = 38 bytes, and the length field holds 2 +
// 24 = 26, the bytes from offset 8 to the end of the bitmap.
std::vector<uint8_t> Image(const ImageLayout& s) {
  std::vector<uint8_t> image(32 + s.bits.size() + 4, 0);
  std::memcpy(image.data(), "QBM", 3);
  image[3] = 2;
  PutBe32(&image[4], static_cast<uint32_t>(s.bits.size() + 24 + s.lengthSkew));
  PutBe16(&image[8], s.blockSize);
  PutBe64(&image[16], static_cast<uint64_t>(s.fileSize));
  PutBe64(&image[24], static_cast<uint64_t>(s.offset));
  std::copy(s.bits.begin(), s.bits.end(), image.begin() + 32);
  // The CRC covers everything before it and is computed last. A layout with a skewed length or an
  // odd field therefore still carries a matching CRC, and reaches the header checks instead of
  // failing on the checksum.
  PutBe32(&image[image.size() - 4], brel_crc32(image.data(), image.size() - 4));
  return image;
}

// Parses into a freshly created empty list, because ParseQBMVer2 refuses a list that already has
// content. When out is given, the list goes there so the caller can inspect it; otherwise it is
// destroyed here.
int Parse(const std::vector<uint8_t>& image, ListPtr* out = nullptr) {
  ListPtr list(CreateBitmapList(0, 0, 0, 0));
  int rc = ParseQBMVer2(list.get(), image.data(), image.size());
  if (out)
    *out = std::move(list);
  return rc;
}

// The first value is the well-known CRC-32/MPEG-2 check value for the nine ASCII digits. Empty
// input returns 0xFFFFFFFF, the initial register untouched, which shows that no final inversion is
// applied.
TEST(Crc32, MatchesTheMpeg2CheckValue) {
  EXPECT_EQ(brel_crc32("123456789", 9), 0x0376E6E7u);
  EXPECT_EQ(brel_crc32(nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(brel_crc32("a", 1), 0xE66C6494u);  // from the bitwise definition
}

// ---- Names -------------------------------------------------------------------------------

struct NameCase {
  const char* name;
  const char* qbm;
};

// The dot goes in front of the last path component and ".qbm" is appended; even an empty name
// yields "..qbm".
TEST(GetBitmapFilename, PutsTheDotBeforeTheLastComponent) {
  const NameCase cases[] = {{"x", ".x.qbm"},
                            {"file.dat", ".file.dat.qbm"},
                            {"sub/x", "sub/.x.qbm"},
                            {"a/b/c.dat", "a/b/.c.dat.qbm"},
                            {"", "..qbm"}};
  for (const NameCase& c : cases) {
    char out[kQbmNameBufferSize];
    ASSERT_EQ(GetBitmapFilename(c.name, out, sizeof out), 0) << c.name;
    EXPECT_STREQ(out, c.qbm);
  }
}

// The size check is strict: a name fits only when its length plus 6 is below the buffer size. With
// 16 bytes, a 9-character name passes (15) and a 10-character one is refused (16). At the
// library's own buffer size, the same rule turns away a name of kQbmNameBufferSize - 6 characters,
// and save, delete and load all return before making any storage call.
TEST(GetBitmapFilename, RefusesNamesThatDoNotFit) {
  char out[16];
  EXPECT_EQ(GetBitmapFilename("123456789", out, sizeof out), 0);  // 9 + 6 < 16
  EXPECT_STREQ(out, ".123456789.qbm");
  EXPECT_EQ(GetBitmapFilename("1234567890", out, sizeof out), BREL_EINVAL);
  std::string tooLong(kQbmNameBufferSize - 6, 'n');
  MemStorage storage;
  ListPtr list(CreateBitmapList(1000, 0, 100, 0));
  EXPECT_EQ(SaveQBMFile(list.get(), storage.ops(), tooLong.c_str()), BREL_EINVAL);
  EXPECT_EQ(DeleteQBMFile(storage.ops(), tooLong.c_str()), BREL_EINVAL);
  EXPECT_EQ(LoadQBMFile(storage.ops(), tooLong.c_str()), nullptr);
  EXPECT_TRUE(storage.Calls().empty());
}

// ---- Save and load -----------------------------------------------------------------------

TEST(SaveQBMFile, StoresTheUnfinishedPartFromTheFirstIncompleteByte) {
  ListPtr list(CreateBitmapList(100 * 1024, 0, 1024, 0));  // 100 blocks, 13 bytes
  // Blocks 0-23 fill bytes 0-2 completely, so posFirst, the first byte that is not full, becomes
  // 3.
  for (uint32_t k = 0; k < 24; ++k) BitmapListSetBit(list.get(), k);
  for (uint32_t k : {30u, 41u, 60u}) BitmapListSetBit(list.get(), k);
  ASSERT_EQ(list->posFirst, 3);
  ASSERT_EQ(list->validLen, 7);

  MemStorage storage;
  ASSERT_EQ(SaveQBMFile(list.get(), storage.ops(), "movie.mp4"), 0);
  std::vector<uint8_t> file = storage.Get(".movie.mp4.qbm");
  // The save writes the bytes from posFirst up to validLen, here 3 to 6. The file is therefore the
  // 32-byte header, 4 bitmap bytes and the 4-byte CRC, and the length field counts 4 + 24.
  ASSERT_EQ(file.size(), 36u + 4);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 3), "QBM");
  EXPECT_EQ(file[3], 2);
  EXPECT_EQ(GetBe32(&file[4]), 4u + 24);
  EXPECT_EQ(GetBe16(&file[8]), 1024);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 10, file.begin() + 16), std::vector<uint8_t>(6));
  EXPECT_EQ(GetBe64(&file[16]), 100u * 1024);
  EXPECT_EQ(GetBe64(&file[24]), 24576u);  // block 24, the first block of byte 3
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 32, file.begin() + 36),
            std::vector<uint8_t>(list->bits + 3, list->bits + 7));
  EXPECT_EQ(GetBe32(&file[36]), brel_crc32(file.data(), 36));

  // Loading turns the offset back into a block (24576 / 1024 = 24) and leaves 100 - 24 = 76 blocks
  // to track. The resume end becomes 24576 + 4 bytes * 8 blocks * 1024 = 57344.
  ListPtr loaded(LoadQBMFile(storage.ops(), "movie.mp4"));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->firstBlock, 24);
  EXPECT_EQ(loaded->offset, 24576);
  EXPECT_EQ(loaded->validLen, 4);
  EXPECT_EQ(loaded->posFirst, 0);
  EXPECT_EQ(loaded->blockCount, 76u);
  EXPECT_EQ(loaded->setCount.load(), 2);  // blocks 30 and 41; block 60's byte was not saved
  EXPECT_EQ(loaded->resumeEnd, 24576 + 4 * 8 * 1024);
  EXPECT_EQ(std::memcmp(loaded->bits, list->bits + 3, 4), 0);
  // The overall count treats the 24 blocks before firstBlock as done and adds the two set bits
  // that were saved.
  EXPECT_EQ(BitmapListGetCount(loaded.get()), 24 + 2);
  // Save and load must close every handle they open, on success as well.
  EXPECT_EQ(storage.OpenHandles(), 0);
}

TEST(SaveQBMFile, AnEmptyBitmapKeepsOnlyTheResumeOffset) {
  // An offset of 5000 lies inside block 4, so it is stored rounded down to 4 * 1024 = 4096. With
  // no bit set, nothing is stored after the header, so the file is the 36-byte header and CRC
  // alone.
  ListPtr list(CreateBitmapList(100 * 1024, 5000, 1024, 0));
  MemStorage storage;
  ASSERT_EQ(SaveQBMFile(list.get(), storage.ops(), "f"), 0);
  std::vector<uint8_t> file = storage.Get(".f.qbm");
  ASSERT_EQ(file.size(), 36u);
  EXPECT_EQ(GetBe64(&file[24]), 4096u);
  ListPtr loaded(LoadQBMFile(storage.ops(), "f"));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->firstBlock, 4);
  EXPECT_EQ(loaded->validLen, 0);
  EXPECT_EQ(loaded->resumeEnd, 4096);
}

TEST(SaveQBMFile, RoundsAnUnalignedOffsetDown) {
  // 700 is less than one block, so the stored offset rounds down to block 0.
  ListPtr list(CreateBitmapList(100 * 1024, 700, 1024, 0));  // firstBlock 0, offset 700
  MemStorage storage;
  ASSERT_EQ(SaveQBMFile(list.get(), storage.ops(), "f"), 0);
  EXPECT_EQ(GetBe64(&storage.Get(".f.qbm")[24]), 0u);
}

// A loaded list whose every byte fills up has posFirst == bitmapBytes: the save keeps the last
// byte so that the stored offset stays inside the file and the file loads back complete.
TEST(SaveQBMFile, ACompleteListStillSavesALoadableFile) {
  MemStorage storage;
  // 1600 / 100 gives 16 blocks in two bytes, and the clear bit of 0xFE is block 15. Setting it
  // returns 1, fills both bytes and leaves posFirst at 2, past the last byte.
  storage.Put(".f.qbm", Image({100, 1600, 0, {0xFF, 0xFE}, 0}));  // 16 blocks, block 15 missing
  ListPtr list(LoadQBMFile(storage.ops(), "f"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(BitmapListSetBit(list.get(), 15), 1);
  ASSERT_EQ(list->posFirst, 2);
  ASSERT_EQ(SaveQBMFile(list.get(), storage.ops(), "f"), 0);
  std::vector<uint8_t> file = storage.Get(".f.qbm");
  // The file holds only the last byte: 32 + 1 + 4 = 37 bytes with offset 1 * 8 * 100 = 800. It
  // reloads as firstBlock 8 and complete.
  ASSERT_EQ(file.size(), 37u);
  EXPECT_EQ(GetBe64(&file[24]), 800u);
  ListPtr again(LoadQBMFile(storage.ops(), "f"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->firstBlock, 8);
  EXPECT_TRUE(BitmapListCheckCompleted(again.get()));
}

// Forty set blocks give the save data to write. One attempt fails at open; the other gets only 20
// bytes through the storage. In both cases no .qbm file may remain and no handle may stay open.
TEST(SaveQBMFile, FailuresLeaveNoFileThatClaimsBlocks) {
  ListPtr list(CreateBitmapList(100 * 1024, 0, 1024, 0));
  for (uint32_t k = 0; k < 40; ++k) BitmapListSetBit(list.get(), k);
  MemStorage storage;
  storage.FailOpen(true);
  EXPECT_EQ(SaveQBMFile(list.get(), storage.ops(), "f"), BREL_EIO);
  storage.FailOpen(false);
  storage.SetWriteBudget(20);  // the write falls short
  EXPECT_EQ(SaveQBMFile(list.get(), storage.ops(), "f"), BREL_EIO);
  EXPECT_FALSE(storage.Exists(".f.qbm"));
  EXPECT_EQ(storage.OpenHandles(), 0);
}

// 70000 is larger than 65535, the largest value of the two-byte block size field, so the save
// refuses before creating a file.
TEST(SaveQBMFile, RefusesABlockSizeItsFieldCannotHold) {
  ListPtr list(CreateBitmapList(1 << 20, 0, 70000, 0));
  MemStorage storage;
  EXPECT_EQ(SaveQBMFile(list.get(), storage.ops(), "f"), BREL_EINVAL);
  EXPECT_FALSE(storage.Exists(".f.qbm"));
}

// Runs against the real file system under a temporary root. stderr is captured because the
// standard storage prints diagnostics. The assertion on the loaded list waits until the capture
// has ended, so a failing check cannot return while capture is still running.
TEST(QbmFile, LivesBesideItsFileInTheStandardStorage) {
  brel_test::TempDir dir;
  std::filesystem::create_directories(dir.File("sub"));
  StdStorageContext ctx{};
  std::snprintf(ctx.root, sizeof ctx.root, "%s", dir.path().c_str());
  StorageOps* storage = std_storage_new(&ctx);
  ListPtr list(CreateBitmapList(100 * 1024, 0, 1024, 0));
  // Twelve set blocks fill byte 0, so the saved offset is block 8 and the reload must show
  // firstBlock 8.
  for (uint32_t k = 0; k < 12; ++k) BitmapListSetBit(list.get(), k);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SaveQBMFile(list.get(), storage, "sub/x"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.File("sub/.x.qbm")));
  EXPECT_EQ(SaveQBMFile(list.get(), storage, "y"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir.File(".y.qbm")));
  ListPtr loaded(LoadQBMFile(storage, "sub/x"));
  EXPECT_EQ(DeleteQBMFile(storage, "sub/x"), 0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->firstBlock, 8);
  EXPECT_FALSE(std::filesystem::exists(dir.File("sub/.x.qbm")));
  std_storage_free(storage);
}

// ---- Parsing -----------------------------------------------------------------------------

TEST(ParseQBMVer2, RejectsEveryFlippedBit) {
  // Each single-bit flip anywhere in the image must give BREL_ECRC, including flips in the magic,
  // version, length and the CRC itself. This requires the checksum to be verified before any
  // header field is trusted.
  std::vector<uint8_t> image = Image({1024, 100 * 1024, 2048, {0xF0, 0x0F}, 0});
  ASSERT_EQ(Parse(image), 0);
  for (size_t bit = 0; bit < image.size() * 8; ++bit) {
    std::vector<uint8_t> damaged = image;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_EQ(Parse(damaged), BREL_ECRC) << "bit " << bit;
  }
}

TEST(ParseQBMVer2, LogsACrcMismatch) {
  // With no bitmap bytes, byte 33 lies inside the CRC field at bytes 32-35.
  std::vector<uint8_t> image = Image({});
  image[33] ^= 1;
  brel_test::LogCapture log(BREL_LOG_ERROR);
  EXPECT_EQ(Parse(image), BREL_ECRC);
  EXPECT_NE(log.Text().find("CRC incorrect 0x"), std::string::npos);
}

struct MalformedCase {
  const char* what;
  ImageLayout layout;
};

TEST(ParseQBMVer2, RejectsMalformedHeadersWithAValidCrc) {
  // Each image carries a correct CRC, so only the header checks can reject it. The cases are a
  // length off by one either way, a zero block size, a zero or negative file size, and a negative
  // offset or one not below the file size. The last is 2^40 one-byte blocks, a count that a 32-bit
  // index cannot hold.
  const MalformedCase cases[] = {
      {"length field too large", {1024, 100 * 1024, 0, {0xFF}, 1}},
      {"length field too small", {1024, 100 * 1024, 0, {0xFF}, -1}},
      {"block size 0", {0, 100 * 1024, 0, {}, 0}},
      {"file size 0", {1024, 0, 0, {}, 0}},
      {"negative file size", {1024, -1024, 0, {}, 0}},
      {"negative offset", {1024, 100 * 1024, -1024, {}, 0}},
      {"offset at the end", {1024, 100 * 1024, 100 * 1024, {}, 0}},
      {"more blocks than 32 bits index", {1, int64_t{1} << 40, 0, {}, 0}},
  };
  for (const MalformedCase& c : cases) EXPECT_EQ(Parse(Image(c.layout)), BREL_ECHECK) << c.what;
  // Dropping the last byte leaves 35 bytes, below the 36-byte minimum. This is reported as
  // malformed rather than as a CRC mismatch.
  std::vector<uint8_t> shortFile = Image({});
  shortFile.pop_back();
  EXPECT_EQ(Parse(shortFile), BREL_ECHECK);
}

TEST(ParseQBMVer2, CutsABitmapLongerThanTheFile) {
  ListPtr list;
  // 10 blocks need 2 bytes; 3 stored bytes are more, so only 2 - 1 are taken.
  ASSERT_EQ(Parse(Image({100, 1000, 0, {0xFF, 0xFF, 0xFF}, 0}), &list), 0);
  // Only the whole first byte is kept, so 8 blocks are counted and the second byte stays zero.
  EXPECT_EQ(list->validLen, 1);
  EXPECT_EQ(list->setCount.load(), 8);
  EXPECT_EQ(list->bits[1], 0);
}

TEST(ParseQBMVer2, NeverCountsBitsBeyondTheLastBlock) {
  ListPtr list;
  // Blocks 8 and 9 use the top two bits of byte 1. The parser clears the six bits past the last
  // block, leaving 0xC0 and a count of 10.
  ASSERT_EQ(Parse(Image({100, 1000, 0, {0xFF, 0xFF}, 0}), &list), 0);  // 10 blocks
  EXPECT_EQ(list->bits[1], 0xC0);
  EXPECT_EQ(list->setCount.load(), 10);
  EXPECT_TRUE(BitmapListCheckCompleted(list.get()));
}

TEST(ParseQBMVer2, CapsTheResumeEndAtTheFileSize) {
  ListPtr list;
  // 1050 / 100 rounds up to 11 blocks. One byte from offset 0 covers blocks 0-7, so the resume end
  // is 800.
  ASSERT_EQ(Parse(Image({100, 1050, 0, {0xFF}, 0}), &list), 0);
  EXPECT_EQ(list->resumeEnd, 800);
  ASSERT_EQ(Parse(Image({100, 1050, 300, {0xFF}, 0}), &list), 0);  // 8 blocks: 1 byte
  EXPECT_EQ(list->validLen, 1);
  // Offset 300 starts at block 3, and 300 + 8 * 100 = 1100 passes the end of the file, so the
  // resume end is capped at the file size of 1050.
  EXPECT_EQ(list->resumeEnd, 1050);
}

TEST(ParseQBMVer2, RefusesAListThatIsNotEmpty) {
  ListPtr list(CreateBitmapList(1000, 0, 100, 0));
  std::vector<uint8_t> image = Image({});
  // A list created with a size of 1000 already has content, so parsing into it is refused with
  // BREL_EINVAL.
  EXPECT_EQ(ParseQBMVer2(list.get(), image.data(), image.size()), BREL_EINVAL);
}

// ---- Loading failures --------------------------------------------------------------------

struct LoadCase {
  const char* what;
  // Prepares the storage for one failing case; each case runs against its own fresh MemStorage.
  void (*arrange)(MemStorage*);
};

TEST(LoadQBMFile, AnyFailureGivesNoListAndLeavesNothingOpen) {
  const LoadCase cases[] = {
      {"missing", [](MemStorage*) {}},
      {"empty", [](MemStorage* s) { s->Put(".f.qbm", {}); }},
      {"stat fails",
       [](MemStorage* s) {
         s->Put(".f.qbm", Image({}));
         s->FailStat(true);
       }},
      {"open fails",
       [](MemStorage* s) {
         s->Put(".f.qbm", Image({}));
         s->FailOpen(true);
       }},
      {"short read",
       [](MemStorage* s) {
         s->Put(".f.qbm", Image({}));
         // The stat size is made larger than the stored image, so reading the expected number of
         // bytes falls short.
         s->SetStatExtra(5);
       }},
      {"wrong magic",
       [](MemStorage* s) {
         std::vector<uint8_t> image = Image({});
         image[0] = 'X';
         s->Put(".f.qbm", image);
       }},
      {"version 3",
       [](MemStorage* s) {
         std::vector<uint8_t> image = Image({});
         image[3] = 3;
         s->Put(".f.qbm", image);
       }},
      {"three bytes",
       [](MemStorage* s) {
         // The image holds only the magic, with no version byte or anything after it.
         s->Put(".f.qbm", {'Q', 'B', 'M'});
       }},
      {"bad crc",
       [](MemStorage* s) {
         std::vector<uint8_t> image = Image({});
         image.back() ^= 1;
         s->Put(".f.qbm", image);
       }},
  };
  for (const LoadCase& c : cases) {
    MemStorage storage;
    c.arrange(&storage);
    EXPECT_EQ(LoadQBMFile(storage.ops(), "f"), nullptr) << c.what;
    // A failed load must still close whatever it opened.
    EXPECT_EQ(storage.OpenHandles(), 0) << c.what;
  }
}

TEST(DeleteQBMFile, RemovesTheFileAndIgnoresAMissingOne) {
  MemStorage storage;
  storage.Put("sub/.f.qbm", Image({}));
  EXPECT_EQ(DeleteQBMFile(storage.ops(), "sub/f"), 0);
  EXPECT_FALSE(storage.Exists("sub/.f.qbm"));
  // Deleting a file that no longer exists still returns 0.
  EXPECT_EQ(DeleteQBMFile(storage.ops(), "sub/f"), 0);
}

}  // namespace
