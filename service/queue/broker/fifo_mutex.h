#pragma once
// A mutex that hands itself to waiters in arrival order.
//
// Sends through the producer are serialised and each holds the lock for a broker round trip;
// with an ordinary mutex a request can lose the race again and again while later ones go
// first, so the slowest requests wait far longer than the queue in front of them. In arrival
// order, no request waits for more sends than were queued when it arrived.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vk::queue {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock lock(mu_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      return;
    }
    Waiter self;
    waiters_.push_back(&self);
    self.cv.wait(lock, [&] { return self.granted; });
  }

  void unlock() {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter: nobody can slip in between.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

  // How many threads wait for the lock (for tests and diagnostics).
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };

  std::mutex mu_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace vk::queue
