/*
 * Implements the standard logger's line building and writing, and the formatter behind Sprintf.
 * Output assembles the timestamp, an optional "base:line: " prefix, the text and a trailing
 * newline, then writes the whole line to the descriptor under the logger's mutex.
 */
#include "log/std_logger.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

namespace vk::log {

namespace detail {
// vsnprintf reports the full length it needs. A result of 256 bytes or more is formatted again
// into a buffer one byte larger for the terminator, then trimmed: n=300 resizes to 301 and then to
// 300. A negative return yields an empty string.
std::string VFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The first vsnprintf consumes ap, so the second pass needs this copy.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}
}  // namespace detail

std::string TimestampPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // The prefix is 20 characters, which fits in buf's 32, so strftime does not return 0 here.
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

namespace {
std::string_view BaseName(const char* path) {
  if (path == nullptr || *path == '\0')
    return "???";
  std::string_view p(path);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// write may accept only part of the line, so the loop resumes from the offset until everything is
// written or a write returns zero or less.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0)
      return;  // nowhere left to report a logging failure
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void StdLogger::Output(std::string_view text, const std::source_location& loc) {
  std::string line;
  line.reserve(text.size() + 48);
  if (flags_ & kDateTime)
    line += TimestampPrefix();
  if (flags_ & kShortFile) {
    const bool known = loc.file_name() != nullptr && *loc.file_name() != '\0';
    line += BaseName(loc.file_name());
    line += ':';
    line += std::to_string(known ? loc.line() : 0);
    line += ": ";
  }
  line += text;
  if (line.empty() || line.back() != '\n')
    line += '\n';
  // Only the write is locked, so formatting runs concurrently but each line goes out whole
  // relative to other lines.
  std::lock_guard<std::mutex> lock(mu_);
  WriteAll(fd_, line);
}

void StdLogger::set_fd(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
}

void StdLogger::Exit() {
  std::_Exit(1);
}

StdLogger& Std() {
  static StdLogger logger(STDERR_FILENO, StdLogger::kDateTime);
  return logger;
}

}  // namespace vk::log
