#include "qbm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byteorder.h"
#include "crc32.h"
#include "log.h"

namespace {

constexpr uint8_t kQbmVersion = 2;
constexpr uint32_t kLengthBias = 24;  // the length field counts the bitmap plus 24 header bytes
// Largest valid file: a bitmap of 2^32 blocks (the most a list covers) and the fixed part.
constexpr int64_t kQbmMaxFileBytes = static_cast<int64_t>(kQbmMinFileBytes) + (int64_t{1} << 29);

// The fixed fields of a file image, as read.
struct QbmHeader {
  uint32_t length;
  int32_t blockSize;
  int64_t fileSize;
  int64_t offset;
};

QbmHeader ReadHeader(const uint8_t* data) {
  return QbmHeader{GetBe32(data + 4), GetBe16(data + 8), static_cast<int64_t>(GetBe64(data + 16)),
                   static_cast<int64_t>(GetBe64(data + 24))};
}

// Clears the bits of the last byte that stand for no block, so a file never claims them.
void MaskPadding(BitmapList* list) {
  unsigned pad = list->bitmapBytes * 8u - list->blockCount;
  list->bits[list->bitmapBytes - 1] &= static_cast<uint8_t>(0xFFu << pad);
}

// End of the data a loaded list stands for: offset + taken bytes * 8 blocks, capped at the size.
int64_t ResumeEnd(const BitmapList* list, uint32_t taken) {
  int64_t span = static_cast<int64_t>(taken) * 8 * list->blockSize;
  return span >= list->fileSize - list->offset ? list->fileSize : list->offset + span;
}

// First bitmap byte a save stores: the first incomplete one. When every byte is complete the last
// one is stored, so that the file's offset stays inside the file and it still loads.
int32_t FirstSavedByte(const BitmapList* list) {
  int32_t last = list->bitmapBytes > 0 ? static_cast<int32_t>(list->bitmapBytes) - 1 : 0;
  return std::min(list->posFirst, last);
}

// Byte offset that bit 0 of a saved file stands for.
int64_t SavedOffset(const BitmapList* list, int32_t first) {
  if (list->firstBlock != 0 || first != 0)
    return (static_cast<int64_t>(first) * 8 + list->firstBlock) * list->blockSize;
  return list->blockSize > 0 ? list->offset / list->blockSize * list->blockSize : list->offset;
}

// Reads exactly length bytes; false when the storage delivers fewer.
bool ReadAll(const StorageOps* storage, void* handle, uint8_t* buffer, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    int n = storage->read(handle, buffer + done, static_cast<uint32_t>(length - done),
                          storage->user_data);
    if (n <= 0)
      return false;
    done += n;
  }
  return true;
}

// The whole image of the named file in a new buffer (size in *size), or nothing.
uint8_t* ReadImage(const StorageOps* storage, const char* path, int64_t* size) {
  if (storage->stat(path, STORAGE_PLAIN, size, storage->user_data) != 0 || *size <= 0 ||
      *size > kQbmMaxFileBytes)
    return nullptr;
  auto* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(*size)));
  if (!image)
    return nullptr;
  void* handle = storage->open(path, STORAGE_PLAIN | STORAGE_MODE_READ, storage->user_data);
  bool complete = handle && ReadAll(storage, handle, image, *size);
  if (handle)
    storage->close(handle, storage->user_data);
  if (!complete) {
    std::free(image);
    return nullptr;
  }
  return image;
}

bool CanLoad(const StorageOps* storage) {
  return storage && storage->stat && storage->open && storage->read && storage->close;
}

// Header, bitmap bytes and CRC of the list's unfinished part: n bytes from byte first on.
void BuildImage(const BitmapList* list, int32_t first, uint8_t* image, uint32_t n) {
  std::memset(image, 0, kQbmHeaderBytes);
  std::memcpy(image, "QBM", 3);
  image[3] = kQbmVersion;
  PutBe32(image + 4, n + kLengthBias);
  PutBe16(image + 8, static_cast<uint16_t>(list->blockSize));
  PutBe64(image + 16, static_cast<uint64_t>(list->fileSize));
  PutBe64(image + 24, static_cast<uint64_t>(SavedOffset(list, first)));
  if (n > 0)
    std::memcpy(image + kQbmHeaderBytes, list->bits + first, n);
  uint32_t crc = brel_crc32(image, kQbmHeaderBytes + n);
  PutBe32(image + kQbmHeaderBytes + n, crc);
  BREL_LOGD("Save QBM file: crc-> 0x%x, len->%d\n", crc, static_cast<int>(kQbmHeaderBytes + n));
}

// Opens, writes and closes the file. 0, or BREL_EIO when the open fails or the write falls short
// (the partial file is then removed).
int WriteImage(const StorageOps* storage, const char* path, const uint8_t* image, uint32_t size) {
  void* handle = storage->open(path, STORAGE_PLAIN | STORAGE_MODE_WRITE, storage->user_data);
  if (!handle)
    return BREL_EIO;
  int written = storage->write(handle, image, size, storage->user_data);
  storage->close(handle, storage->user_data);
  if (written == static_cast<int>(size))
    return 0;
  BREL_LOGE("Save QBM file failed, ret=%d, bytes: %u\n", written, size);
  if (storage->remove)
    storage->remove(path, STORAGE_PLAIN, storage->user_data);
  return BREL_EIO;
}

}  // namespace

int GetBitmapFilename(const char* name, char* buffer, int bufferLength) {
  if (!name || !buffer || bufferLength <= 0 ||
      std::strlen(name) + 6 >= static_cast<size_t>(bufferLength))
    return BREL_EINVAL;
  // The dot goes before the last path component, so that "sub/x" gets "sub/.x.qbm" beside it.
  const char* slash = std::strrchr(name, '/');
  int folder = slash ? static_cast<int>(slash - name + 1) : 0;
  std::snprintf(buffer, static_cast<size_t>(bufferLength), "%.*s.%s.qbm", folder, name,
                name + folder);
  return 0;
}

int DeleteQBMFile(const StorageOps* storage, const char* name) {
  char path[kQbmNameBufferSize];
  if (GetBitmapFilename(name, path, sizeof path) != 0)
    return BREL_EINVAL;
  if (storage && storage->remove)
    storage->remove(path, STORAGE_PLAIN, storage->user_data);
  return 0;
}

int ParseQBMVer2(BitmapList* list, const uint8_t* data, size_t length) {
  if (!list || !data || list->bits)
    return BREL_EINVAL;
  if (length < kQbmMinFileBytes)
    return BREL_ECHECK;
  uint32_t stored = GetBe32(data + length - 4);
  if (stored != brel_crc32(data, length - 4)) {
    BREL_LOGE("CRC incorrect 0x%x, length: %d \n", stored, static_cast<int>(length - 4));
    return BREL_ECRC;
  }
  QbmHeader h = ReadHeader(data);
  if (static_cast<uint64_t>(h.length) != length - 12)
    return BREL_ECHECK;
  if (h.blockSize <= 0 || h.fileSize <= 0 || h.offset < 0 || h.offset >= h.fileSize)
    return BREL_ECHECK;
  int rc = BitmapListLayout(list, h.fileSize, h.offset, h.blockSize);
  if (rc != 0)
    return rc;
  list->sendCursor = 0;
  uint32_t storedBytes = h.length - kLengthBias;
  uint32_t taken = storedBytes > list->bitmapBytes ? list->bitmapBytes - 1 : storedBytes;
  if (taken > 0)
    std::memcpy(list->bits, data + kQbmHeaderBytes, taken);
  if (taken == list->bitmapBytes)
    MaskPadding(list);
  list->posFirst = 0;
  list->validLen = static_cast<int32_t>(taken);
  list->resumeEnd = ResumeEnd(list, taken);
  list->setCount.store(CountBits(list->bits, taken), std::memory_order_relaxed);
  BREL_LOGI("Load qbm-> file size: %lld, offset: %lld, bits: %d, bits_count:%d\n",
            static_cast<long long>(h.fileSize), static_cast<long long>(h.offset),
            static_cast<int>(list->blockCount), static_cast<int>(list->setCount.load()));
  return 0;
}

BitmapList* LoadQBMFile(const StorageOps* storage, const char* name) {
  char path[kQbmNameBufferSize];
  if (!CanLoad(storage) || GetBitmapFilename(name, path, sizeof path) != 0)
    return nullptr;
  int64_t size = 0;
  uint8_t* image = ReadImage(storage, path, &size);
  if (!image)
    return nullptr;
  BitmapList* list = CreateBitmapList(0, 0, 0, 0);
  bool versionTwo = size >= 4 && std::memcmp(image, "QBM", 3) == 0 && image[3] == kQbmVersion;
  int rc = list && versionTwo ? ParseQBMVer2(list, image, static_cast<size_t>(size)) : -1;
  std::free(image);
  if (rc != 0) {
    DestroyBitmapList(list);
    return nullptr;
  }
  return list;
}

int SaveQBMFile(BitmapList* list, const StorageOps* storage, const char* name) {
  char path[kQbmNameBufferSize];
  if (GetBitmapFilename(name, path, sizeof path) != 0)
    return BREL_EINVAL;
  // A block size the 16-bit field cannot hold would load back as another block size.
  if (!list || !storage || !storage->open || !storage->write || !storage->close ||
      list->blockSize <= 0 || list->blockSize > 0xFFFF)
    return BREL_EINVAL;
  if (storage->create)
    storage->create(path, 1, STORAGE_PLAIN, storage->user_data);
  int32_t first = FirstSavedByte(list);
  uint32_t n = static_cast<uint32_t>(std::max(0, list->validLen - first));
  uint32_t size = static_cast<uint32_t>(kQbmMinFileBytes) + n;
  auto* image = static_cast<uint8_t*>(std::malloc(n + 64u));
  if (!image)
    return BREL_ENOMEM;
  BuildImage(list, first, image, n);
  int rc = WriteImage(storage, path, image, size);
  std::free(image);
  return rc;
}
