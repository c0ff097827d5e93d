#pragma once
// The default middlewares, in the order they are installed:
//   RequestID -> RealIP -> AccessLog -> Recoverer -> router
#include <chrono>
#include <string>

#include "app/http.h"
#include "log/std_logger.h"

namespace vk::app {

// Uses a non-empty X-Request-Id header as the request id, otherwise "<prefix>-%06d" with a
// process-wide counter (the first generated id ends in -000001). The prefix is
// "<hostname>/<10 random Base64 characters>", fixed at process start.
Middleware RequestID();
// The prefix of generated request ids.
const std::string& RequestIDPrefix();

// Replaces the remote address with True-Client-IP, X-Real-IP or the first entry of
// X-Forwarded-For (cut before its first ", "), the first that is non-empty.
Middleware RealIP();

// After the rest of the chain, writes one access line through out:
//   [id] "METHOD scheme://host/uri HTTP/1.1" from addr - 200 12B in 1.5ms
// colour chooses ANSI colours (the service enables them when standard output is a terminal).
Middleware AccessLog(log::StdLogger& out, bool colour);

// Catches a failure that unwinds out of a later stage: writes a stack dump to standard error and
// replies 500 with an empty body. AbortHandler is passed on silently (the connection is closed).
Middleware Recoverer();

// Thrown by a handler to drop the connection without a reply and without a log entry.
struct AbortHandler {};

// The access line, without the timestamp prefix.
std::string AccessLine(const Request& r, const ResponseWriter& w, std::chrono::nanoseconds elapsed,
                       bool colour);

// Duration text: 0s, 850ns, 512.3µs, 1.234567ms, 2.1s, 1m30s, 1h0m5s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Whether standard output is a character device (colours are used only then).
bool StdoutIsCharDevice();

}  // namespace vk::app
