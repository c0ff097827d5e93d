/*
 * Opens a TCP connection by resolving the host with getaddrinfo and trying each address with a
 * non-blocking connect. All attempts share one deadline, and the first socket that connects is
 * returned. Failures become text naming the host, port and cause.
 */
#include "queue/broker/tcp_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vk::queue {

namespace {

using Clock = std::chrono::steady_clock;

// IPv6 literals contain ':' and are bracketed, e.g. "::1" and 5672 give "[::1]:5672".
std::string HostPortText(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Waits for a non-blocking connect to finish. Returns 0 or the errno of the failure.
int FinishConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries do not extend the deadline; less
    // than 1 ms left counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT only says the connect finished; SO_ERROR holds its outcome, 0 meaning connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return errno;
    return err;
  }
}

// One attempt on one resolved address. Returns the socket or -1 with *err set.
int ConnectOne(const addrinfo* ai, Clock::time_point deadline, int* err) {
  // Non-blocking, so connect returns EINPROGRESS and the wait is bounded by poll instead of the
  // system's own connect timeout.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  *err = rc == 0 ? 0 : errno;
  if (*err == EINPROGRESS)
    *err = FinishConnect(fd, deadline);
  if (*err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string TcpDial(const std::string& host, int port, std::chrono::milliseconds timeout, int* fd) {
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return "dial tcp: lookup " + host + ": " + ::gai_strerror(rc);
  }
  // ENOENT is reported when the resolved list holds no address to try.
  int err = ENOENT;
  *fd = -1;
  for (addrinfo* ai = list; ai != nullptr && *fd < 0; ai = ai->ai_next) {
    *fd = ConnectOne(ai, deadline, &err);
    if (err == ETIMEDOUT)
      break;  // the time limit covers all addresses together
  }
  ::freeaddrinfo(list);
  if (*fd >= 0)
    return "";
  // Only the last attempt's error is reported; errors from earlier addresses are overwritten.
  const std::string cause = err == ETIMEDOUT ? "i/o timeout" : std::strerror(err);
  return "dial tcp " + HostPortText(host, port) + ": connect: " + cause;
}

}  // namespace vk::queue
