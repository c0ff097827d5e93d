#pragma once
// A small bounded blocking queue that threads use to hand values to each other, with a
// close operation: after Close, senders fail at once and receivers drain what is left and
// then learn that the queue is closed. Every operation is thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vk::queue {

enum class RecvStatus { kValue, kClosed, kTimeout };

template <class T>
class Chan {
 public:
  // No limit on the number of buffered values: Send never waits.
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // REQUIRES: capacity >= 1 (a rendezvous queue is not offered).
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits while the queue is full. Returns false, dropping the value, when the queue is or
  // becomes closed, or when stop is requested on `st`.
  bool Send(T value, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return closed_ || items_.size() < capacity_; }))
      return false;
    if (closed_)
      return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_)
      return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for a value. Empty result: the queue is closed and drained, or stop was requested.
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return closed_ || !items_.empty(); }))
      return std::nullopt;
    return PopLocked();
  }

  // Waits for a value until `deadline`; on kValue the value is moved into *out.
  RecvStatus ReceiveUntil(std::chrono::steady_clock::time_point deadline, T* out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); })) {
      return RecvStatus::kTimeout;
    }
    std::optional<T> v = PopLocked();
    if (!v)
      return RecvStatus::kClosed;
    *out = std::move(*v);
    return RecvStatus::kValue;
  }

  // Idempotent. Values already buffered stay readable.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty())
      return std::nullopt;  // closed and drained
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();  // a sender may be waiting for room
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vk::queue
