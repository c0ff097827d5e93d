// Socket send/receive with retry, and the session-id source.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// send(2), repeated while it fails with EINTR, EAGAIN or EWOULDBLOCK; each such failure is
// reported on standard error with the prefix "send error:". Returns the send result.
ssize_t sock_send(int sock, const void* bytes, size_t length, int flags);

// recv(2), repeated while it fails with EINTR, EAGAIN or EWOULDBLOCK. Returns the receive result.
ssize_t sock_recv(int sock, void* buffer, size_t size, int flags);

// A random session id in 1..2^31-1, drawn from the kernel's generator: independent across
// threads and sessions created in the same microsecond. Never 0.
uint32_t random_uint();
