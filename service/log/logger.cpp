/*
 * Implements the leveled logger. LogMux prefixes "[LEVELNAME] " and hands the line to a StdLogger,
 * the threshold is read and set under the logger's mutex, and StdLeveled builds the process-wide
 * instance on standard error.
 */
#include "log/logger.h"

#include <unistd.h>

namespace vk::log {

// Levels 0 to 7 index the names in Level order, so 4 gives WARNING, while 9 falls through to
// "LEVEL9".
std::string LevelName(int level) {
  static const char* const kNames[] = {"EMERG",   "ALERT",  "CRITICAL", "ERROR",
                                       "WARNING", "NOTICE", "INFO",     "DEBUG"};
  if (level >= 0 && level <= 7)
    return kNames[level];
  return "LEVEL" + std::to_string(level);
}

// This returns true in every case, because StdLogger::Output gives back nothing to check.
bool LogMux::Output(int level, const std::source_location& loc, std::string_view text) {
  std::string line = "[";
  line += LevelName(level);
  line += "] ";
  line += text;
  l_->Output(line, loc);
  return true;
}

// Null outputs are dropped here, so output can call every entry without testing it.
Logger::Logger(int level, std::vector<std::shared_ptr<Muxer>> muxers) : level_(level) {
  for (auto& m : muxers) {
    if (m)
      muxers_.push_back(std::move(m));
  }
}

void Logger::SetLevel(int level) {
  std::lock_guard<std::mutex> lock(mu_);
  level_ = level;
}

int Logger::level() const {
  std::lock_guard<std::mutex> lock(mu_);
  return level_;
}

// The mutex is held across all outputs, so two messages from different threads reach every output
// in the same order.
void Logger::output(int level, const std::source_location& loc, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& m : muxers_) m->Output(level, loc, text);
}

// The logger is built on first call, and static local initialisation runs once even under
// concurrent calls.
Logger& StdLeveled() {
  static Logger logger(kDebug, {std::make_shared<LogMux>(std::make_shared<StdLogger>(
                                   STDERR_FILENO, StdLogger::kDateTime | StdLogger::kShortFile))});
  return logger;
}

}  // namespace vk::log
