/*
 * Writes formatted log lines for the whole process. BrelLogWrite builds each line in a 2048-byte
 * stack buffer, prefix first, then writes it under g_writeLock to the stream set by
 * brel_setLogFile, or to stderr when none is set. The level is kept in a relaxed atomic read by
 * BrelLogEnabled before any formatting.
 */
#include "log.h"

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include "brel.h"

namespace {

// 0 until the host raises it, so no line is written by default.
std::atomic<int> g_level{0};
std::atomic<FILE*> g_stream{nullptr};
// Serialises writers so that lines from several threads never interleave.
std::mutex g_writeLock;

// "dir/iobuffer.cpp" -> "iobuffer".
std::string_view UnitName(const char* file) {
  std::string_view path(file);
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  size_t dot = path.find_last_of('.');
  if (dot != std::string_view::npos)
    path = path.substr(0, dot);
  return path;
}

// Wall-clock milliseconds truncated to 32 bits, so the value wraps.
uint32_t WallMillis() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                               static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

}  // namespace

bool BrelLogEnabled(int level) {
  return level <= g_level.load(std::memory_order_relaxed);
}

int BrelLogLevel() {
  return g_level.load(std::memory_order_relaxed);
}

void BrelLogWrite(const char* func, const char* file, int line, const char* fmt, ...) {
  char buf[2048];
  std::string_view unit = UnitName(file);
  int n = std::snprintf(buf, sizeof buf, "[%u][%s, %.*s:%d]  ", WallMillis(), func,
                        static_cast<int>(unit.size()), unit.data(), line);
  if (n < 0)
    return;
  // snprintf returns the length it wanted; a prefix cut at the buffer's end leaves used at 2047
  // and the message only the terminating byte.
  size_t used = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  va_list args;
  va_start(args, fmt);
  int m = std::vsnprintf(buf + used, sizeof buf - used, fmt, args);
  va_end(args);
  if (m > 0)
    used += static_cast<size_t>(m) < sizeof buf - used ? m : sizeof buf - used - 1;

  // A line that filled the buffer gets its last character replaced by a newline, so the next line
  // starts on its own.
  if (used == sizeof buf - 1)
    buf[used - 1] = '\n';  // a cut line still ends the line

  std::lock_guard<std::mutex> lock(g_writeLock);
  FILE* stream = g_stream.load(std::memory_order_acquire);
  // Only a host stream is flushed; stderr is left as it is.
  std::fwrite(buf, 1, used, stream ? stream : stderr);
  if (stream)
    std::fflush(stream);
}

extern "C" void brel_setLogLevel(int level) {
  // Levels outside 0..4 are ignored and the old level stays.
  if (level < 0 || level > 4)
    return;
  g_level.store(level, std::memory_order_relaxed);
}

extern "C" void brel_setLogFile(FILE* stream) {
  // Taken under the write lock so that a writer never uses a stream the host just replaced.
  std::lock_guard<std::mutex> lock(g_writeLock);
  g_stream.store(stream, std::memory_order_release);
}
