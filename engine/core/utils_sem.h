// Counting semaphores with a timed wait, usable across threads. A holder is a pointer-sized
// slot that receives the semaphore os_sem_init allocates; os_sem_destroy frees it.
#pragma once

#include <cstdint>

struct OsSem;
using os_sem_t = OsSem*;

// Allocates a semaphore with the given initial count and stores it in *holder. shared is
// accepted for the classic signature; these semaphores are always process-private.
// 0, or -1 when the allocation fails or holder is null.
int os_sem_init(os_sem_t* holder, int shared, unsigned value);
// Destroys and frees the semaphore, if present, and clears the holder.
// REQUIRES: no thread is waiting on it.
void os_sem_destroy(os_sem_t* holder);
// Decrements, waiting as long as needed. 0, or -1 for no semaphore.
int os_sem_wait(os_sem_t* holder);
// Increments and wakes one waiter. 0, or -1 for no semaphore.
int os_sem_post(os_sem_t* holder);
// Decrements, waiting at most usec microseconds from now: 0 when decremented, -1 on timeout
// (or no semaphore). Spurious wake-ups resume the wait with the same deadline.
int os_sem_wait_timeout(os_sem_t* holder, int64_t usec);
