#pragma once
// Helpers for the broker tests: capturing the standard logger, and bounded waiting.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "log/std_logger.h"

namespace vk::queue::testing {

// Polls `pred` until it holds or `limit` passes. Limits are generous: they only bound a hung
// test, nothing is measured.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// Sends the standard logger to a memory file for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("vk-log", MFD_CLOEXEC)) { log::Std().set_fd(fd_); }
  ~LogCapture() {
    log::Std().set_fd(STDERR_FILENO);
    ::close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
    return out;
  }
  size_t Count(const std::string& needle) const { return testing::Count(Text(), needle); }
  bool WaitFor(const std::string& needle, size_t times = 1) const {
    return WaitUntil([&] { return Count(needle) >= times; });
  }

 private:
  int fd_;
};

// Sends the standard logger into a pipe that the test can fill, so that the next thread that
// logs blocks until the test drains it: a way to hold a thread at a known point.
class LogPipe {
 public:
  LogPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      ::fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    log::Std().set_fd(write_);
  }
  ~LogPipe() {
    log::Std().set_fd(STDERR_FILENO);
    ::close(read_);
    ::close(write_);
  }
  // Reads what has been written so far; returns everything read since construction.
  const std::string& Poll() {
    char buf[4096];
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) text_.append(buf, n);
    return text_;
  }
  bool WaitFor(const std::string& needle) {
    return WaitUntil([&] { return Poll().find(needle) != std::string::npos; });
  }
  // Fills the pipe to the brim through a second, non-blocking description of its write end.
  void Fill() {
    const std::string path = "/proc/self/fd/" + std::to_string(write_);
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string filler(4096, '#');
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    const char one = '#';
    while (::write(fd, &one, 1) > 0) {
    }
    ::close(fd);
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::string text_;
};

}  // namespace vk::queue::testing
