// QBM resume files as they may be found on disk, damaged or hand-made. Each input is parsed as it
// is and again with a correct checksum appended, so that the fuzzer reaches the header and bitmap
// checks. A file that loads is used as a transfer would use it, saved, and loaded again: the
// saved file must stand for the same blocks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byteorder.h"
#include "crc32.h"
#include "mem_storage.h"
#include "qbm.h"

namespace {

void Check(bool condition) {
  if (!condition)
    std::abort();
}

// Bitmaps above 2^20 blocks (128 KiB) are legitimate but only make every run slower: such images
// are left out; the parser takes no other path for them.
bool Oversized(const std::vector<uint8_t>& image) {
  if (image.size() < kQbmMinFileBytes)
    return false;
  int64_t blockSize = GetBe16(image.data() + 8);
  int64_t fileSize = static_cast<int64_t>(GetBe64(image.data() + 16));
  int64_t offset = static_cast<int64_t>(GetBe64(image.data() + 24));
  if (blockSize <= 0 || fileSize <= 0 || offset < 0 || offset >= fileSize)
    return false;
  return (fileSize - offset - 1) / blockSize >= (int64_t{1} << 20);
}

void ParseImage(const std::vector<uint8_t>& image) {
  BitmapList* list = CreateBitmapList(0, 0, 0, 0);
  if (ParseQBMVer2(list, image.data(), image.size()) == 0) {
    Check(list->validLen >= 0 && static_cast<uint32_t>(list->validLen) <= list->bitmapBytes);
    Check(list->setCount.load() <= static_cast<int64_t>(list->blockCount));
    Check(list->resumeEnd <= list->fileSize);
  }
  DestroyBitmapList(list);
}

// Uses a loaded list a little, saves it and loads the saved file again.
void RoundTrip(BitmapList* list, brel_test::MemStorage* storage) {
  for (uint32_t i = 0; i < 16; ++i) BitmapListNextBlockAt(list, i * 1000);
  BitmapListSetBit(list, static_cast<uint32_t>(list->firstBlock) + list->blockCount - 1);
  (void)BitmapListGetCount(list);
  if (list->blockSize > 0xFFFF)
    return;
  Check(SaveQBMFile(list, storage->ops(), "f") == 0);
  BitmapList* again = LoadQBMFile(storage->ops(), "f");
  Check(again != nullptr);
  int32_t first = std::min(list->posFirst, static_cast<int32_t>(list->bitmapBytes) - 1);
  int32_t n = list->validLen - first;
  Check(again->firstBlock == list->firstBlock + int64_t{first} * 8);
  Check(again->validLen == n);
  Check(n == 0 || std::memcmp(again->bits, list->bits + first, n) == 0);
  DestroyBitmapList(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  if (!Oversized(image))
    ParseImage(image);
  image.resize(size + 4);
  PutBe32(image.data() + size, brel_crc32(data, size));
  if (Oversized(image))
    return 0;
  ParseImage(image);

  brel_test::MemStorage storage;
  storage.Put(".f.qbm", image);
  if (BitmapList* list = LoadQBMFile(storage.ops(), "f")) {
    RoundTrip(list, &storage);
    DestroyBitmapList(list);
  }
  return 0;
}
