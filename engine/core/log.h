// Engine log: one process-wide level (0 silent .. 4 debug) and one process-wide stream.
//
// Every line is "[<wall ms>][<function>, <unit>:<line>]  <message>", where <unit> is the source
// file's base name without extension. Messages end with "\n" themselves. Never pass secrets,
// digests or keys to these macros.
#pragma once

#include <cstdio>

enum BrelLogLevel {
  BREL_LOG_ERROR = 1,
  BREL_LOG_WARN = 2,
  BREL_LOG_INFO = 3,
  BREL_LOG_DEBUG = 4,
};

// True when a line of this level would be written (level <= the process-wide level).
bool BrelLogEnabled(int level);

// Formats and writes one line; the caller has checked BrelLogEnabled. file is __FILE__.
void BrelLogWrite(const char* func, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Current process-wide level (0..4).
int BrelLogLevel();

#define BREL_LOG(level, ...)                                   \
  do {                                                         \
    if (BrelLogEnabled(level)) {                               \
      BrelLogWrite(__func__, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                          \
  } while (0)

#define BREL_LOGE(...) BREL_LOG(BREL_LOG_ERROR, __VA_ARGS__)
#define BREL_LOGW(...) BREL_LOG(BREL_LOG_WARN, __VA_ARGS__)
#define BREL_LOGI(...) BREL_LOG(BREL_LOG_INFO, __VA_ARGS__)
#define BREL_LOGD(...) BREL_LOG(BREL_LOG_DEBUG, __VA_ARGS__)
