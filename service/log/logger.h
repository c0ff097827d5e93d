#pragma once
// The leveled logger: a threshold and an ordered list of outputs. A message is written when
// its level number is less than or equal to the threshold; each output receives the text
// "[LEVELNAME] message" together with the caller's source location.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/format.h"
#include "log/std_logger.h"

namespace vk::log {

enum Level : int {
  kEmerg = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// "EMERG" … "DEBUG"; any other number is "LEVEL" followed by the number (LEVEL8, LEVEL-1).
std::string LevelName(int level);

// One output of a Logger.
class Muxer {
 public:
  virtual ~Muxer() = default;
  // Returns false when the output failed; the Logger ignores the result.
  virtual bool Output(int level, const std::source_location& loc, std::string_view text) = 0;
};

// Writes "[LEVELNAME] text" through a standard logger, with the caller's file and line.
class LogMux : public Muxer {
 public:
  explicit LogMux(std::shared_ptr<StdLogger> l) : l_(std::move(l)) {}
  bool Output(int level, const std::source_location& loc, std::string_view text) override;

 private:
  std::shared_ptr<StdLogger> l_;
};

// A format string that remembers where it was written, so the leveled forms can print the
// caller's location without a call-depth count.
struct FormatLoc {
  template <class S>
  FormatLoc(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
  const char* fmt;
  std::source_location loc;
};

class Logger {
 public:
  Logger(int level, std::vector<std::shared_ptr<Muxer>> muxers);

  void SetLevel(int level);
  int level() const;

  // Formats and writes at `level` when the threshold lets it through.
  template <class... Args>
  void Outputf(int level, const std::source_location& loc, const char* fmt, const Args&... args) {
    if (this->level() < level)
      return;
    output(level, loc, Sprintf(fmt, args...));
  }

#define VK_LOG_LEVEL_FORMS(Name, Lvl)                                                              \
  template <class... Args>                                                                         \
  void Name##f(FormatLoc f, const Args&... args) {                                                 \
    Outputf(Lvl, f.loc, f.fmt, args...);                                                           \
  }                                                                                                \
  void Name(std::string_view text, std::source_location l = std::source_location::current()) {     \
    if (level() >= Lvl)                                                                            \
      output(Lvl, l, text);                                                                        \
  }                                                                                                \
  void Name##ln(std::string_view text, std::source_location l = std::source_location::current()) { \
    if (level() >= Lvl)                                                                            \
      output(Lvl, l, text);                                                                        \
  }
  VK_LOG_LEVEL_FORMS(Critical, kCritical)
  VK_LOG_LEVEL_FORMS(Error, kError)
  VK_LOG_LEVEL_FORMS(Warning, kWarning)
  VK_LOG_LEVEL_FORMS(Notice, kNotice)
  VK_LOG_LEVEL_FORMS(Info, kInfo)
  VK_LOG_LEVEL_FORMS(Debug, kDebug)
#undef VK_LOG_LEVEL_FORMS

  // Writes at EMERG and ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatalf(FormatLoc f, const Args&... args) {
    output(kEmerg, f.loc, Sprintf(f.fmt, args...));
    std::_Exit(1);
  }
  // Writes at EMERG and throws std::runtime_error with the text.
  template <class... Args>
  [[noreturn]] void Panicf(FormatLoc f, const Args&... args) {
    std::string text = Sprintf(f.fmt, args...);
    output(kEmerg, f.loc, text);
    throw std::runtime_error(text);
  }

 private:
  void output(int level, const std::source_location& loc, std::string_view text);

  mutable std::mutex mu_;
  int level_;
  std::vector<std::shared_ptr<Muxer>> muxers_;
};

// The process-wide leveled logger: level 7, one LogMux on standard error with date, time and
// the caller's short file name.
Logger& StdLeveled();

// Writes at level 3 (ERROR) through the process-wide leveled logger, printing the caller's
// file base name and line.
template <class... Args>
void Errorf(FormatLoc f, const Args&... args) {
  StdLeveled().Outputf(kError, f.loc, f.fmt, args...);
}

}  // namespace vk::log
