// Fixed-size byte buffers and FIFO queues of them (the WebSocket send and receive paths).
// A buffer has 16 bytes of headroom in front of its data for a frame header that a sender may
// prepend, and a data area of 65540 bytes. Nothing here locks; owners guard their queues.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kBufferHeadroom = 16;
constexpr int kBufferCapacity = 65540;

struct ByteBuffer {
  uint8_t headroom[kBufferHeadroom];
  uint8_t storage[kBufferCapacity];
  uint8_t* data;     // first byte after the headroom
  int32_t len;       // bytes held
  ByteBuffer* next;  // link while queued
};

struct BufferQueue {
  ByteBuffer* first;
  ByteBuffer** tailLink;  // where the next pushed buffer is linked: &first or &last->next
  int32_t count;          // buffers queued
  int64_t bytes;          // sum of their len
};

// A new zeroed buffer with data set after the headroom, or nullptr.
ByteBuffer* buffer_new();
// Resets a buffer to empty (data after the headroom, len 0, not linked).
void buffer_init(ByteBuffer* buffer);
// 65540, or 0 for no buffer.
int buffer_cap(const ByteBuffer* buffer);
// Capacity - len (0 for no buffer).
int buffer_space(const ByteBuffer* buffer);
// Appends count bytes at data + len: 0; -1 for no buffer, no source or count 0 (or negative);
// -2 when they do not fit (nothing copied).
int buffer_input(ByteBuffer* buffer, const void* bytes, int count);
void buffer_free(ByteBuffer* buffer);
// Writes a header line, the bytes as "%02x " (at most max when max is not 0) and a footer line.
void buffer_dump(const ByteBuffer* buffer, FILE* stream, int max);

// A new empty queue, or nullptr.
BufferQueue* buffer_queue_new();
// Appends at the end / inserts at the front; no queue or no buffer: nothing happens.
void buffer_queue_push(BufferQueue* queue, ByteBuffer* buffer);
void buffer_queue_push_head(BufferQueue* queue, ByteBuffer* buffer);
// Removes and returns the first buffer, or nullptr.
ByteBuffer* buffer_queue_pop(BufferQueue* queue);
// The first buffer without removing it, or nullptr.
ByteBuffer* buffer_queue_peek(const BufferQueue* queue);
// True for no queue or no buffer.
bool buffer_queue_empty(const BufferQueue* queue);
// Frees every queued buffer, then the queue.
void buffer_queue_free(BufferQueue* queue);
