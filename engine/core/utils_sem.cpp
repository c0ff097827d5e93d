/*
 * Builds counting semaphores from a mutex, a condition variable and a count. wait blocks until the
 * count is positive and takes one, and post adds one and wakes a waiter. The heap object lives in
 * the holder slot from init until destroy.
 */
#include "utils_sem.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

struct OsSem {
  std::mutex lock;
  std::condition_variable posted;
  unsigned count = 0;  // guarded by lock
};

int os_sem_init(os_sem_t* holder, int /*shared*/, unsigned value) {
  if (!holder)
    return -1;
  OsSem* sem = new (std::nothrow) OsSem;
  if (!sem)
    return -1;
  sem->count = value;
  *holder = sem;
  return 0;
}

void os_sem_destroy(os_sem_t* holder) {
  if (!holder || !*holder)
    return;
  delete *holder;
  *holder = nullptr;
}

int os_sem_wait(os_sem_t* holder) {
  if (!holder || !*holder)
    return -1;
  OsSem& sem = **holder;
  std::unique_lock<std::mutex> lock(sem.lock);
  // The predicate form re-checks the count after every wake-up, so a spurious wake never
  // decrements a zero count.
  sem.posted.wait(lock, [&] { return sem.count > 0; });
  --sem.count;
  return 0;
}

int os_sem_post(os_sem_t* holder) {
  if (!holder || !*holder)
    return -1;
  OsSem& sem = **holder;
  {
    std::lock_guard<std::mutex> lock(sem.lock);
    ++sem.count;
  }
  // Notifying after the lock is released lets the woken waiter take the mutex without blocking on
  // it at once.
  sem.posted.notify_one();
  return 0;
}

int os_sem_wait_timeout(os_sem_t* holder, int64_t usec) {
  if (!holder || !*holder)
    return -1;
  OsSem& sem = **holder;
  // A steady clock keeps the deadline immune to wall-clock steps.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(usec < 0 ? 0 : usec);
  std::unique_lock<std::mutex> lock(sem.lock);
  // Returns false only when the count is still zero at the deadline; with usec <= 0 this is a
  // single check.
  if (!sem.posted.wait_until(lock, deadline, [&] { return sem.count > 0; }))
    return -1;
  --sem.count;
  return 0;
}
