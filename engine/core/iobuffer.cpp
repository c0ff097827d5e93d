/*
 * Buffers a file's storage accesses in one of three modes chosen at creation. In write mode the
 * caller's pieces pass through WaitForRoom and Gather into the current block. Full or broken-off
 * blocks are queued under listLock with one semaphore post each, and the writer thread pops them
 * oldest first, writes them through WriteBlock and keeps a few for TakeBlock to reuse. In read
 * mode the reader thread fills a three-block window placed at the caller's highest requested end,
 * while IOBufferReadAt serves from the miss block, the window, or a fresh storage read. Buffered
 * storage reads hold missLock, so nextOffset matches the storage's stream position.
 */
#include "iobuffer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#include "log.h"
#include "utils_time.h"

namespace {

// Source of the zero fill: FillingZerosToFile writes from it in pieces of at most
// kIOBufferZeroChunk bytes.
const uint8_t zeroedMem[kIOBufferZeroChunk] = {};

// Monotonic milliseconds for the queue wait limit and the speed window, so wall-clock changes do
// not move either.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- Storage calls (an absent operation fails like an absent handle) -------------------------

int StorageWrite(IOBuffer* b, const void* data, int32_t length) {
  return b->ops.write
             ? b->ops.write(b->handle, data, static_cast<uint32_t>(length), b->ops.user_data)
             : -1;
}

int StorageWriteAt(IOBuffer* b, int64_t offset, const void* data, int32_t length) {
  return b->ops.write_at ? b->ops.write_at(b->handle, offset, data, static_cast<uint32_t>(length),
                                           b->ops.user_data)
                         : -1;
}

int StorageReadAt(IOBuffer* b, int64_t offset, void* buffer, int32_t length) {
  return b->ops.read_at ? b->ops.read_at(b->handle, offset, buffer, static_cast<uint32_t>(length),
                                         b->ops.user_data)
                        : -1;
}

// Sequential read when position continues the last access, else a positioned read.
int StorageReadFrom(IOBuffer* b, int64_t position, void* buffer, int32_t length) {
  // nextOffset equal to position means the storage stream already stands there, so a plain read
  // saves a seek; nextOffset -1 never equals a valid position and forces read_at.
  if (position == b->nextOffset && b->ops.read)
    return b->ops.read(b->handle, buffer, static_cast<uint32_t>(length), b->ops.user_data);
  return StorageReadAt(b, position, buffer, length);
}

// ---- Write mode ----------------------------------------------------------------------------

bool Queue(IOBuffer* b, BlockData* block) {
  {
    std::lock_guard<std::mutex> guard(b->listLock);
    // On a failed push nothing is counted or posted, so the semaphore count stays equal to the
    // queued blocks and the caller still owns the block.
    if (!list_push_back(b->writeList, block, 0))
      return false;
    b->queued.fetch_add(1, std::memory_order_relaxed);
  }
  // Posted after the lock is released; the writer does one wait per pop, so each queued block
  // wakes it once.
  os_sem_post(&b->sem);
  return true;
}

BlockData* PopOldest(IOBuffer* b) {
  std::lock_guard<std::mutex> guard(b->listLock);
  auto* block = static_cast<BlockData*>(list_pop_front(b->writeList, nullptr));
  if (block)
    b->queued.fetch_sub(1, std::memory_order_relaxed);
  return block;
}

// A block of `size` bytes for the caller: a spare one the writer has finished with, else new.
BlockData* TakeBlock(IOBuffer* b) {
  BlockData* block = nullptr;
  {
    std::lock_guard<std::mutex> guard(b->listLock);
    block = static_cast<BlockData*>(list_pop_front(b->spareList, nullptr));
  }
  if (!block)
    return CreateBlockData(b->size);
  // A spare still carries its last offset and len, so both are reset before reuse.
  block->offset = 0;
  block->len = 0;
  return block;
}

// The writer keeps a few written blocks for reuse, which spares the caller an allocation (and
// fresh pages) for every block.
void ReleaseBlock(IOBuffer* b, BlockData* block) {
  // Only blocks of exactly size bytes are kept; the odd-sized pieces from QueuePiece are freed, as
  // is any block beyond kIOBufferSpareBlocks spares.
  if (block->capacity == b->size) {
    std::lock_guard<std::mutex> guard(b->listLock);
    if (ulist_size(b->spareList) < kIOBufferSpareBlocks && list_push_back(b->spareList, block, 0))
      return;
  }
  DestroyBlockData(block);
}

// Waits while the writer queue is full; false when it stayed full for more than 1999 ms.
bool WaitForRoom(IOBuffer* b) {
  // Fast path on the atomic count without taking listLock; only a full queue falls back to the
  // locked count.
  if (b->queued.load(std::memory_order_relaxed) < kIOBufferMaxQueued)
    return true;
  int64_t start = SteadyMs();
  while (IOBufferGetWriteListSize(b) >= kIOBufferMaxQueued) {
    if (SteadyMs() - start > 1999)
      return false;
    TimeDelay(1000);
  }
  return true;
}

// Queues the block being filled and starts a fresh one. 0, or kIOBufferNoMemory.
int RotateCurrent(IOBuffer* b) {
  // Once queued the block belongs to the writer; if TakeBlock then fails, current is left null and
  // the next Gather tries to allocate again.
  if (!Queue(b, b->current))
    return kIOBufferNoMemory;
  b->current = TakeBlock(b);
  return b->current ? 0 : kIOBufferNoMemory;
}

void StartCurrent(BlockData* block, int64_t offset, const void* data, int32_t length) {
  // Precondition: length fits the block's capacity; IOBufferWriteAt refuses any length not below
  // size.
  std::memcpy(block->data, data, static_cast<size_t>(length));
  block->offset = offset;
  block->len = length;
}

// A piece that belongs before the block being filled (a resent packet) goes out on its own.
int QueuePiece(IOBuffer* b, int64_t offset, const void* data, int32_t length) {
  // Sized to the piece itself, so ReleaseBlock never keeps it as a spare.
  BlockData* piece = CreateBlockData(length);
  if (!piece)
    return kIOBufferNoMemory;
  StartCurrent(piece, offset, data, length);
  if (!Queue(b, piece)) {
    DestroyBlockData(piece);
    return kIOBufferNoMemory;
  }
  return length;
}

// Gathers one piece; the caller has checked the arguments and the queue.
int Gather(IOBuffer* b, int64_t offset, const void* data, int32_t length) {
  // current is null before the first piece and after a failed allocation in RotateCurrent.
  if (!b->current && !(b->current = TakeBlock(b)))
    return kIOBufferNoMemory;
  BlockData* cur = b->current;
  // A piece that would overflow a non-empty block closes it first. With size 65536, a block at 0
  // holding 64000 bytes and a piece of 2000 at 64000: 66000 > 65536, so the block is queued and
  // the piece starts a new block at 64000.
  if (cur->len > 0 && cur->len + length > b->size) {
    if (int rc = RotateCurrent(b); rc != 0)
      return rc;
    cur = b->current;
  }
  // An empty block takes the piece's position, whatever it is.
  if (cur->len == 0) {
    StartCurrent(cur, offset, data, length);
    return length;
  }
  // Exact continuation: with the block at 100000 holding 3000 bytes, a piece at 103000 is
  // appended.
  if (offset == cur->offset + cur->len) {
    std::memcpy(cur->data + cur->len, data, static_cast<size_t>(length));
    cur->len += length;
    return length;
  }
  // Any other position after the block's start, including one inside it, closes the block and
  // starts a new one there, so a block never holds a gap or an overlap.
  if (offset > cur->offset) {
    if (int rc = RotateCurrent(b); rc != 0)
      return rc;
    StartCurrent(b->current, offset, data, length);
    return length;
  }
  // A position before the block's start, such as a resent piece at 50000 for that block, is queued
  // alone; the writer writes it at its position after the blocks queued earlier.
  return QueuePiece(b, offset, data, length);
}

// Writes one block: sequentially when it continues the last write, after a zero fill when it
// starts beyond the valid data, else at its position.
void WriteBlock(IOBuffer* b, const BlockData* block) {
  // validData is also set by IOBufferSetValidData on the caller's thread, hence the copy under
  // listLock.
  int64_t validData;
  {
    std::lock_guard<std::mutex> guard(b->listLock);
    validData = b->validData;
  }
  int64_t rc;
  // Continuation of the previous write: plain write at the current stream position.
  if (block->offset == b->nextOffset) {
    rc = StorageWrite(b, block->data, block->len);
  } else if (block->offset > validData) {
    rc = FillingZerosToFile(b, validData, block->offset - validData);
    if (rc >= 0)
      rc = StorageWrite(b, block->data, block->len);
  } else {
    rc = StorageWriteAt(b, block->offset, block->data, block->len);
  }
  // A short write, a failed zero fill (its negative result) and a missing operation all end up
  // here.
  if (rc != block->len) {
    BREL_LOGE("Write file failed, ret=%d, bytes: %d \n", static_cast<int>(rc), block->len);
    // IOBufferWriteAt returns this for every later call; blocks already queued are still
    // attempted.
    b->writeError.store(kIOBufferWriteFailed);
    b->nextOffset = -1;  // the stream position is unknown now
    return;
  }
  BREL_LOGD("Write to file -> offset: %lld, size: %d\n", static_cast<long long>(block->offset),
            block->len);
  b->nextOffset = block->offset + block->len;
  std::lock_guard<std::mutex> guard(b->listLock);
  // Only grows: a positioned write inside the valid data leaves it unchanged.
  b->validData = std::max(b->validData, b->nextOffset);
}

// Recomputes writeSpeed at most once per 1000 ms window: 3000000 bytes over 1500 ms give 2000000
// bytes per second.
void UpdateSpeed(IOBuffer* b, int64_t* windowStart) {
  int64_t now = SteadyMs();
  int64_t elapsed = now - *windowStart;
  if (elapsed < 1000)
    return;
  std::lock_guard<std::mutex> guard(b->listLock);
  b->writeSpeed = b->writtenBytes * 1000 / elapsed;
  b->writtenBytes = 0;
  *windowStart = now;
}

// Writer thread body: one semaphore wait per queued block, plus the one post DestroyIOBuffer adds.
void WriteRoutine(IOBuffer* b) {
  int64_t windowStart = SteadyMs();
  for (;;) {
    UpdateSpeed(b, &windowStart);
    os_sem_wait(&b->sem);
    BlockData* block = PopOldest(b);
    // An empty pop comes from the shutdown post; stop is looked at only then, so every block
    // queued before it is written before the loop ends.
    if (!block) {
      if (b->stop.load())
        break;
      continue;
    }
    WriteBlock(b, block);
    b->writtenBytes += block->len;
    ReleaseBlock(b, block);
  }
  BREL_LOGD("iobuf exiting... last block: %p\n", static_cast<void*>(b->current));
  // After the loop the writer owns current, since the caller stopped once stop was set; its
  // unqueued bytes are written last.
  if (b->current && b->current->len > 0) {
    BREL_LOGD(" Last block offset %lld,  size %d \n", static_cast<long long>(b->current->offset),
              b->current->len);
    WriteBlock(b, b->current);
  }
  DestroyBlockData(b->current);
  b->current = nullptr;
}

// ---- Read mode -----------------------------------------------------------------------------

bool Holds(const BlockData* block, int64_t offset, int32_t length) {
  // len > 0 rejects a block being refilled by ReadMiss or just recycled; the whole request must
  // lie inside the block.
  return block->len > 0 && offset >= block->offset && offset + length <= block->offset + block->len;
}

void CopyOut(const BlockData* block, int64_t offset, void* destination, int32_t length) {
  // Precondition: Holds was true, so the copy stays within the block's len bytes.
  std::memcpy(destination, block->data + (offset - block->offset), static_cast<size_t>(length));
}

// Reads a miss into the miss block and copies what it can. The count, or -1.
int ReadMiss(IOBuffer* b, int64_t offset, void* destination, int32_t length) {
  BlockData* miss = b->missBlock;
  int n;
  {
    std::lock_guard<std::mutex> guard(b->missLock);
    // Cleared first so Holds rejects the miss block while it is being overwritten.
    miss->len = 0;
    // Reads as much as the block holds, not only length: a 1400-byte request at 0 loads up to
    // 63488 bytes, and later requests inside them are served from the miss block.
    n = StorageReadFrom(b, offset, miss->data, miss->capacity);
    ++b->misses;
    // A failed or empty read leaves the stream position unknown, so the next read is positioned.
    b->nextOffset = n > 0 ? offset + n : -1;
  }
  if (n <= 0)
    return -1;
  miss->offset = offset;
  miss->len = n;
  if (b->misses % 100 == 0)
    BREL_LOGI("[%d]Miss hitting buffer : %lld, miss ratio : %u / %u, lock: 0x%p\n",
              static_cast<int>(b->misses), static_cast<long long>(offset), b->misses, b->requests,
              static_cast<void*>(&b->readLock));
  // A read shorter than requested, as at the end of the file, delivers only n bytes.
  int32_t count = std::min(length, n);
  CopyOut(miss, offset, destination, count);
  return count;
}

// Places the window at the first request and recycles its first block once the reader has
// passed the whole window. The first block that is not full, or nothing. Under readLock.
BlockData* NextBlockToFill(IOBuffer* b, bool* placed) {
  BlockData** w = b->readBlocks;
  if (!*placed) {
    // First placement: with capacity 100000 and the first request ending at 5000, the blocks start
    // at 5000, 105000 and 205000.
    for (int i = 0; i < 3; ++i) w[i]->offset = b->maxRequested + int64_t{i} * w[i]->capacity;
    *placed = true;
  }
  // Once the reader's end reaches 305000 in that example, the first block is emptied, restarted at
  // maxRequested and moved last.
  if (b->maxRequested >= w[2]->offset + w[2]->capacity) {
    BlockData* first = w[0];
    first->len = 0;
    first->offset = b->maxRequested;
    w[0] = w[1];
    w[1] = w[2];
    w[2] = first;
  }
  // Fills in window order; when every block is full, null makes the reader wait.
  for (int i = 0; i < 3; ++i)
    if (w[i]->len < w[i]->capacity)
      return w[i];
  return nullptr;
}

// Reads the next piece of a read-ahead block. false when the reader should end.
bool FillBlock(IOBuffer* b, BlockData* block) {
  int64_t position = block->offset + block->len;
  // Each read is capped at missBlockSize, so a block fills over several steps.
  int32_t want = std::min(block->capacity - block->len, b->missBlockSize);
  int n;
  {
    std::lock_guard<std::mutex> guard(b->missLock);
    // Bytes land beyond len, which IOBufferReadAt does not serve until len grows under readLock
    // below.
    n = StorageReadFrom(b, position, block->data + block->len, want);
    b->nextOffset = n > 0 ? position + n : -1;
  }
  if (n < 1) {
    BREL_LOGE("Read file err: %d \n", n);
    return false;
  }
  if (b->fileSize > 0 && position + n >= b->fileSize) {
    BREL_LOGD("Reaches end of file.\n");
    return false;
  }
  std::lock_guard<std::mutex> guard(b->readLock);
  block->len += n;
  return true;
}

void ReadRoutine(IOBuffer* b) {
  bool placed = false;
  while (!b->stop.load()) {
    BlockData* target = nullptr;
    {
      std::lock_guard<std::mutex> guard(b->readLock);
      if (b->maxRequested != 0)  // nothing to read ahead of before the first request
        target = NextBlockToFill(b, &placed);
    }
    if (!target) {
      // No request yet or a full window: wait before looking again.
      TimeDelay(1000);
      continue;
    }
    // A read error or reaching fileSize ends the reader thread; later reads outside the filled
    // window and the miss block go through ReadMiss.
    if (!FillBlock(b, target))
      break;
    TimeDelay(10);
  }
}

// ---- Creation ------------------------------------------------------------------------------

bool StartThread(IOBuffer* b, void (*routine)(IOBuffer*)) {
  // A failed thread start arrives as std::system_error and becomes false, so creation can release
  // what it built.
  try {
    b->thread = std::thread(routine, b);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool StartWriter(IOBuffer* b) {
  // Initial count 0: the writer blocks until the first block is queued.
  if (os_sem_init(&b->sem, 0, 0) != 0)
    return false;
  b->writeList = list_new();
  b->spareList = list_new();
  return b->writeList && b->spareList && StartThread(b, WriteRoutine);
}

bool StartReader(IOBuffer* b) {
  // Three read-ahead blocks of size / 3 bytes; on a failed allocation the ones already made are
  // left for ReleaseParts.
  for (BlockData*& block : b->readBlocks)
    if (!(block = CreateBlockData(b->size / 3)))
      return false;
  b->missBlock = CreateBlockData(kIOBufferMissBlockSize);
  return b->missBlock && StartThread(b, ReadRoutine);
}

// Frees everything but the handle; the thread has ended or never started.
void ReleaseParts(IOBuffer* b) {
  os_sem_destroy(&b->sem);
  // Blocks still queued here are freed unwritten; DestroyIOBuffer joins the writer first, and the
  // writer empties the queue before it exits.
  auto destroy = [](void* block) { DestroyBlockData(static_cast<BlockData*>(block)); };
  list_free(b->writeList, destroy);
  list_free(b->spareList, destroy);
  b->writeList = nullptr;
  b->spareList = nullptr;
  DestroyBlockData(b->current);
  DestroyBlockData(b->missBlock);
  for (BlockData* block : b->readBlocks) DestroyBlockData(block);
}

}  // namespace

BlockData* CreateBlockData(int32_t capacity) {
  if (capacity < 0)
    return nullptr;
  // Fields in order: offset, data, len, capacity.
  auto* block = new (std::nothrow) BlockData{0, nullptr, 0, capacity};
  if (!block)
    return nullptr;
  block->data = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)];
  if (!block->data) {
    delete block;
    return nullptr;
  }
  return block;
}

void DestroyBlockData(BlockData* block) {
  if (!block)
    return;
  delete[] block->data;
  delete block;
}

IOBuffer* CreateIOBuffer(const char* fileName, int32_t mode, int32_t size,
                         const StorageOps* storage, int64_t fileSize) {
  bool knownMode = mode == kIOBufferModeRead || mode == kIOBufferModeWrite;
  // A missing storage or open operation, an unknown mode or a negative size fails before anything
  // is opened.
  if (!storage || !storage->open || !knownMode || size < 0)
    return nullptr;
  auto* b = new (std::nothrow) IOBuffer;
  if (!b)
    return nullptr;
  b->ops = *storage;
  b->mode = mode;
  b->fileSize = fileSize;
  uint32_t flags = mode == kIOBufferModeWrite ? STORAGE_MODE_RDWR : STORAGE_MODE_READ;
  b->handle = b->ops.open(fileName, flags, b->ops.user_data);
  if (!b->handle) {
    delete b;
    return nullptr;
  }
  b->size = size;
  // No thread and no blocks: each access passes straight to the storage.
  if (size == 0)
    return b;
  if (mode == kIOBufferModeWrite ? StartWriter(b) : StartReader(b))
    return b;
  // Undoes creation in reverse, so nothing stays open or allocated on failure.
  ReleaseParts(b);
  if (b->ops.close)
    b->ops.close(b->handle, b->ops.user_data);
  delete b;
  return nullptr;
}

int DestroyIOBuffer(IOBuffer* buffer) {
  if (!buffer)
    return -1;
  if (buffer->size > 0) {
    // stop makes IOBufferWriteAt refuse new data and, with the extra post, lets the writer leave
    // its loop once the queue is empty.
    buffer->stop.store(true);
    if (buffer->mode == kIOBufferModeWrite)
      os_sem_post(&buffer->sem);
    // Joined before close so the writer's last blocks and the current block reach the open handle.
    if (buffer->thread.joinable())
      buffer->thread.join();
  }
  if (buffer->ops.close)
    buffer->ops.close(buffer->handle, buffer->ops.user_data);
  ReleaseParts(buffer);
  delete buffer;
  return 0;
}

int IOBufferWriteAt(IOBuffer* buffer, int64_t offset, const void* data, int32_t length) {
  if (!buffer || !data || offset < 0 || length < 0)
    return BREL_EINVAL;
  BREL_LOGD("Write to iobuf-> offset: %lld, %d \n", static_cast<long long>(offset), length);
  if (buffer->size == 0)
    return StorageWriteAt(buffer, offset, data, length);
  // A piece must fit a block; a larger one is a caller's error, refused rather than overrun.
  if (length >= buffer->size)
    return BREL_EINVAL;
  // A destroy in progress refuses data with -1, after the argument checks.
  if (buffer->stop.load())
    return -1;
  if (int error = buffer->writeError.load(); error != 0)
    return error;
  // Back-pressure: holds the caller until the writer has fewer than kIOBufferMaxQueued blocks
  // queued.
  if (!WaitForRoom(buffer))
    return -1;
  // A zero-length piece is accepted without touching the current block.
  return length == 0 ? 0 : Gather(buffer, offset, data, length);
}

int IOBufferReadAt(IOBuffer* buffer, int64_t offset, void* destination, int32_t length) {
  if (!buffer || !destination || offset < 0 || length < 0)
    return -1;
  if (buffer->size == 0)
    return StorageReadAt(buffer, offset, destination, length);
  // Checked before readLock and before counting, so requests counts only reads the miss block does
  // not serve.
  if (Holds(buffer->missBlock, offset, length)) {
    CopyOut(buffer->missBlock, offset, destination, length);
    return length;
  }
  {
    std::lock_guard<std::mutex> guard(buffer->readLock);
    // maxRequested only grows; NextBlockToFill places and slides the window by it.
    buffer->maxRequested = std::max(buffer->maxRequested, offset + length);
    ++buffer->requests;
    for (const BlockData* block : buffer->readBlocks) {
      if (Holds(block, offset, length)) {
        CopyOut(block, offset, destination, length);
        return length;
      }
    }
  }
  return ReadMiss(buffer, offset, destination, length);
}

int IOBufferGetWriteListSize(IOBuffer* buffer) {
  std::lock_guard<std::mutex> guard(buffer->listLock);
  return ulist_size(buffer->writeList);
}

int32_t IOBufferGetWriteSpeed(IOBuffer* buffer) {
  std::lock_guard<std::mutex> guard(buffer->listLock);
  return static_cast<int32_t>(std::min<int64_t>(buffer->writeSpeed, INT32_MAX));
}

int IOBufferSetValidData(IOBuffer* buffer, int64_t position) {
  std::lock_guard<std::mutex> guard(buffer->listLock);
  buffer->validData = position;
  return 0;
}

int64_t FillingZerosToFile(IOBuffer* buffer, int64_t position, int64_t count) {
  // Seek first so the following sequential writes start at position; a storage without seek cannot
  // zero-fill.
  if (!buffer->ops.seek ||
      buffer->ops.seek(buffer->handle, position, STORAGE_SEEK_SET, buffer->ops.user_data) != 0)
    return -1;
  for (int64_t left = count; left > 0;) {
    // 300000 zeros go out as 131072, 131072 and 37856 bytes.
    int32_t piece = static_cast<int32_t>(std::min<int64_t>(left, kIOBufferZeroChunk));
    int n = StorageWrite(buffer, zeroedMem, piece);
    // A short write yields -1; a negative storage result is passed on.
    if (n != piece)
      return n < 0 ? n : -1;
    left -= piece;
  }
  return count;
}
