#pragma once
// Opens a TCP connection with a time limit, trying every address the host name resolves to.
#include <chrono>
#include <string>

namespace vk::queue {

// On success *fd is a connected, non-blocking, close-on-exec socket with TCP_NODELAY set,
// owned by the caller, and the result is "". On failure the result names host, port and
// cause, e.g. "dial tcp 127.0.0.1:5672: connect: Connection refused".
std::string TcpDial(const std::string& host, int port, std::chrono::milliseconds timeout, int* fd);

}  // namespace vk::queue
