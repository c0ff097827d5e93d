/*
 * Wraps send and recv so that interrupted or would-block failures are retried in place. It also
 * draws nonzero 31-bit session ids from getrandom, falling back to std::random_device.
 */
#include "utils_sock.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

bool Transient(int err) {
  return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// Four random bytes from getrandom; std::random_device when the call is unavailable.
uint32_t RandomWord() {
  uint32_t word = 0;
  for (;;) {
    ssize_t n = getrandom(&word, sizeof word, 0);
    if (n == static_cast<ssize_t>(sizeof word))
      return word;
    // Only EINTR retries the call; any other error, or a short result, falls back to
    // random_device.
    if (n < 0 && errno == EINTR)
      continue;
    break;
  }
  std::random_device device;
  return static_cast<uint32_t>(device());
}

}  // namespace

ssize_t sock_send(int sock, const void* bytes, size_t length, int flags) {
  for (;;) {
    ssize_t n = send(sock, bytes, length, flags);
    // Success, including 0 bytes, and non-transient errors return at once with errno left for the
    // caller.
    if (n >= 0 || !Transient(errno))
      return n;
    std::fprintf(stderr, "send error: %s\n", std::strerror(errno));
  }
}

ssize_t sock_recv(int sock, void* buffer, size_t size, int flags) {
  for (;;) {
    ssize_t n = recv(sock, buffer, size, flags);
    // A 0 result (peer closed) returns immediately like any other success.
    if (n >= 0 || !Transient(errno))
      return n;
  }
}

uint32_t random_uint() {
  for (;;) {
    // The mask keeps 31 bits and a zero draw is repeated, giving 1..2^31-1.
    uint32_t id = RandomWord() & 0x7FFFFFFFu;
    if (id != 0)
      return id;
  }
}
