// The I/O buffer between a UDP transfer and its storage. The transport reads and writes the file
// in packet-sized pieces at positions that jump about when packets are lost and resent; the
// buffer turns them into large accesses:
//
//  - write mode (receiver): consecutive pieces are gathered into blocks of `size` bytes that a
//    writer thread writes in the order they were queued, zero-filling holes beyond the valid data
//    so the file never turns sparse behind it. Every accepted byte is in the storage when
//    DestroyIOBuffer returns. After a failed storage write every later write returns -1000.
//  - read mode (sender): a reader thread keeps three blocks of size / 3 bytes ahead of the
//    reader; a read the window cannot serve goes to the storage through a 63488-byte miss block.
//  - size 0: every access goes straight to the storage's read_at / write_at.
//
// One caller thread uses a buffer (one writer or one reader) besides the buffer's own thread.
// Positions, sizes and counts are 64-bit throughout, so files larger than 4 GiB work.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "brel.h"
#include "utils_list.h"
#include "utils_sem.h"

constexpr int32_t kIOBufferModeRead = 0;
constexpr int32_t kIOBufferModeWrite = 1;
constexpr int32_t kIOBufferMissBlockSize = 63488;  // miss block and largest read-ahead read
constexpr int kIOBufferMaxQueued = 8000;           // writer queue bound (back-pressure)
constexpr int kIOBufferWriteFailed = -1000;        // a storage write failed
constexpr int kIOBufferNoMemory = -998;            // a block could not be allocated
constexpr int32_t kIOBufferZeroChunk = 131072;     // zero fill is written in pieces of this size
constexpr int kIOBufferSpareBlocks = 8;            // written blocks kept for reuse

// One block of file data: len bytes from file position offset.
struct BlockData {
  int64_t offset;
  uint8_t* data;
  int32_t len;
  int32_t capacity;
};

// A block of capacity bytes with offset 0 and len 0, or nothing when memory is short.
BlockData* CreateBlockData(int32_t capacity);
// Frees the block; null is ignored.
void DestroyBlockData(BlockData* block);

struct IOBuffer {
  int32_t size = 0;              // bytes per block; 0 = pass-through
  BlockData* current = nullptr;  // write mode: the block being filled (caller; writer after stop)
  void* handle = nullptr;        // from the storage's open
  int64_t fileSize = 0;          // read mode: read-ahead stops here (0 = no such position)
  StorageOps ops{};
  std::thread thread;              // the writer or the reader
  os_sem_t sem = nullptr;          // write mode: one post per queued block, one more at shutdown
  UList* writeList = nullptr;      // write mode: queued blocks, oldest first (listLock)
  std::atomic<int32_t> queued{0};  // write mode: blocks in writeList, readable without the lock
  UList* spareList = nullptr;      // write mode: written blocks kept for reuse (listLock)
  std::mutex listLock;             // writeList, spareList, writeSpeed, validData
  int32_t mode = kIOBufferModeRead;
  int64_t nextOffset = 0;  // position right after the last storage access; -1 when unknown
  std::atomic<bool> stop{false};
  int32_t missBlockSize = kIOBufferMissBlockSize;
  int64_t validData = 0;     // write mode: end of the part of the file holding valid data
  int64_t writtenBytes = 0;  // write mode: bytes written in the current speed window (writer)
  int64_t writeSpeed = 0;    // write mode: bytes per second over the last window
  int64_t maxRequested = 0;  // read mode: highest end position asked for (readLock)
  std::mutex readLock;       // read mode: maxRequested, requests, the read-ahead window
  std::mutex missLock;       // read mode: serialises every storage read
  BlockData* readBlocks[3] = {nullptr, nullptr, nullptr};  // read-ahead window, in order
  BlockData* missBlock = nullptr;      // read mode: the last block read for a miss (caller only)
  uint32_t requests = 0;               // read mode: reads not served by the miss block
  uint32_t misses = 0;                 // read mode: reads that went to the storage
  std::atomic<int32_t> writeError{0};  // 0, or kIOBufferWriteFailed
};

// Opens fileName through the storage (mode 1: read and write an existing file; mode 0: read) and
// starts the buffer's thread unless size is 0. Nothing when the file cannot be opened or memory
// or a thread is unavailable (nothing is then left open).
IOBuffer* CreateIOBuffer(const char* fileName, int32_t mode, int32_t size,
                         const StorageOps* storage, int64_t fileSize);
// Stops the thread (a writer first writes everything queued and the block being filled), closes
// the file and frees the buffer. 0, or -1 for no buffer.
int DestroyIOBuffer(IOBuffer* buffer);

// Takes length bytes for file position offset. Returns length, or: -1 (destroy has begun, or the
// queue stayed at 8000 blocks for two seconds: the data is not taken), kIOBufferWriteFailed,
// kIOBufferNoMemory, BREL_EINVAL (bad arguments, or length not below the block size). In
// pass-through mode the storage's write_at result.
int IOBufferWriteAt(IOBuffer* buffer, int64_t offset, const void* data, int32_t length);
// Delivers up to length bytes from file position offset: the count, or -1 when the storage
// delivered nothing. A read that misses the window delivers at most the miss block's bytes.
int IOBufferReadAt(IOBuffer* buffer, int64_t offset, void* destination, int32_t length);

// Number of blocks waiting for the writer.
int IOBufferGetWriteListSize(IOBuffer* buffer);
// Bytes per second the writer achieved over its last one-second window (capped at INT32_MAX).
int32_t IOBufferGetWriteSpeed(IOBuffer* buffer);
// Sets the end of the valid data (a resumed file is complete up to there). Returns 0.
int IOBufferSetValidData(IOBuffer* buffer, int64_t position);

// Writes count zero bytes from position on (seek, then pieces of 128 KiB). Returns count, or a
// negative value when positioning or a write fails. Used by the writer thread.
int64_t FillingZerosToFile(IOBuffer* buffer, int64_t position, int64_t count);
