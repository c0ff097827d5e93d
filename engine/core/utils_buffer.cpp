/*
 * Provides fixed-capacity byte buffers, whose data points at their own inline storage, and a
 * singly linked FIFO queue of them. The queue keeps a pointer to the link the next push must fill,
 * starting at first and moving to the last buffer's next, so appending needs no walk. Count and
 * bytes are updated on every push and pop. A queue owns the buffers it holds: buffer_queue_free
 * frees them all.
 */
#include "utils_buffer.h"

#include <cstring>
#include <new>

ByteBuffer* buffer_new() {
  ByteBuffer* buffer = new (std::nothrow) ByteBuffer();  // value-initialised: all zero
  if (buffer)
    buffer_init(buffer);
  return buffer;
}

void buffer_init(ByteBuffer* buffer) {
  if (!buffer)
    return;
  buffer->data = buffer->storage;
  buffer->len = 0;
  buffer->next = nullptr;
}

int buffer_cap(const ByteBuffer* buffer) {
  return buffer ? kBufferCapacity : 0;
}

int buffer_space(const ByteBuffer* buffer) {
  return buffer ? kBufferCapacity - buffer->len : 0;
}

// All or nothing: -1 for a null pointer or a non-positive count, -2 when count exceeds the free
// space, and in both cases nothing is copied.
int buffer_input(ByteBuffer* buffer, const void* bytes, int count) {
  if (!buffer || !bytes || count <= 0)
    return -1;
  if (count > buffer_space(buffer))
    return -2;
  std::memcpy(buffer->data + buffer->len, bytes, static_cast<size_t>(count));
  buffer->len += count;
  return 0;
}

void buffer_free(ByteBuffer* buffer) {
  delete buffer;
}

void buffer_dump(const ByteBuffer* buffer, FILE* stream, int max) {
  if (!buffer || !stream)
    return;
  std::fprintf(stream, "--------- buffer(%p) dump len:%u--------------\n",
               static_cast<const void*>(buffer), static_cast<unsigned>(buffer->len));
  // A max of 0 or less, or one at or past len, dumps every byte.
  int n = (max > 0 && max < buffer->len) ? max : buffer->len;
  for (int i = 0; i < n; ++i) std::fprintf(stream, "%02x ", buffer->data[i]);
  std::fprintf(stream, "\n--------------------------------------\n");
}

BufferQueue* buffer_queue_new() {
  BufferQueue* queue = new (std::nothrow) BufferQueue;
  if (!queue)
    return nullptr;
  *queue = BufferQueue{nullptr, nullptr, 0, 0};
  queue->tailLink = &queue->first;
  return queue;
}

void buffer_queue_push(BufferQueue* queue, ByteBuffer* buffer) {
  if (!queue || !buffer)
    return;
  buffer->next = nullptr;
  *queue->tailLink = buffer;
  queue->tailLink = &buffer->next;
  ++queue->count;
  // bytes adds len here and pop subtracts len then, so a queued buffer's len must not change for
  // the total to stay correct.
  queue->bytes += buffer->len;
}

void buffer_queue_push_head(BufferQueue* queue, ByteBuffer* buffer) {
  if (!queue || !buffer)
    return;
  buffer->next = queue->first;
  // On an empty queue the new buffer is also the last, so the tail link moves to it.
  if (!queue->first)
    queue->tailLink = &buffer->next;
  queue->first = buffer;
  ++queue->count;
  queue->bytes += buffer->len;
}

ByteBuffer* buffer_queue_pop(BufferQueue* queue) {
  if (!queue || !queue->first)
    return nullptr;
  ByteBuffer* buffer = queue->first;
  queue->first = buffer->next;
  // Resetting the tail link when the queue empties keeps the next push from writing into the
  // buffer just removed.
  if (!queue->first)
    queue->tailLink = &queue->first;
  buffer->next = nullptr;
  --queue->count;
  queue->bytes -= buffer->len;
  return buffer;
}

ByteBuffer* buffer_queue_peek(const BufferQueue* queue) {
  return queue ? queue->first : nullptr;
}

bool buffer_queue_empty(const BufferQueue* queue) {
  return !queue || !queue->first;
}

void buffer_queue_free(BufferQueue* queue) {
  if (!queue)
    return;
  while (ByteBuffer* buffer = buffer_queue_pop(queue)) buffer_free(buffer);
  delete queue;
}
