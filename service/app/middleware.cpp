/*
 * Builds the default middlewares, each wrapping the next handler and calling it once. RequestID
 * and RealIP fill Request fields before passing it on. AccessLog times the rest of the chain and
 * writes one line when it returns or unwinds. Recoverer turns an escaping exception into an empty
 * 500, or, for AbortHandler, into an aborted reply that AccessLog leaves unlogged.
 */
#include "app/middleware.h"

#include <execinfo.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <exception>

namespace vk::app {

namespace {

std::string Base64(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each pass turns three bytes into four characters, and a short final group is padded with '=';
  // 12 bytes give 16 characters and no padding.
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n)
      v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n)
      v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string MakeRequestIDPrefix() {
  char host[256] = {0};
  std::string hostname = "localhost";
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
    hostname = host;
  std::string random;
  // Removing '+' and '/' can leave fewer than 10 characters, and a short or failed getrandom read
  // is discarded, so the loop draws again until 10 remain.
  while (random.size() < 10) {
    unsigned char bytes[12];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      continue;
    random.clear();
    for (char c : Base64(bytes, sizeof bytes)) {
      if (c != '+' && c != '/')
        random += c;
    }
  }
  return hostname + "/" + random.substr(0, 10);
}

// fetch_add gives each caller a distinct value; no other memory is ordered by it.
std::atomic<uint64_t> g_request_counter{0};

// Appends the decimal digits of v, with at most `prec` fraction digits taken from the low end
// and trailing fraction zeros dropped.
void AppendScaled(std::string& out, uint64_t v, int prec) {
  // Example: v = 1234567 with prec 6 gives integer part 1 and frac 234567, so 1.234567; v = 512300
  // with prec 3 gives 512 and digits 300 trimmed to 3, so 512.3.
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0)
    return;
  // Digits are filled from the right so leading zeros survive: frac 5 with prec 3 becomes 005.
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

void Colour(std::string& out, bool on, const char* code, const std::string& text) {
  if (!on) {
    out += text;
    return;
  }
  out += "\033[";
  out += code;
  out += 'm';
  out += text;
  out += "\033[0m";
}

// Bold blue below 200, green for 2xx, cyan for 3xx, yellow for 4xx, red from 500 up.
const char* StatusColour(int status) {
  if (status < 200)
    return "34;1";
  if (status < 300)
    return "32;1";
  if (status < 400)
    return "36;1";
  if (status < 500)
    return "33;1";
  return "31;1";
}

}  // namespace

const std::string& RequestIDPrefix() {
  static const std::string prefix = MakeRequestIDPrefix();
  return prefix;
}

Middleware RequestID() {
  RequestIDPrefix();  // fixed when the chain is built, not at the first request
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string_view given = r.headers.Get("X-Request-Id");
      if (!given.empty()) {
        r.request_id = std::string(given);
      } else {
        // The zero padding is only a minimum width; numbers above 999999 print in full.
        uint64_t n = g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
        char num[32];
        std::snprintf(num, sizeof num, "-%06" PRIu64, n);
        r.request_id = RequestIDPrefix() + num;
      }
      next(w, r);
    };
  };
}

Middleware RealIP() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string_view ip = r.headers.Get("True-Client-IP");
      if (ip.empty())
        ip = r.headers.Get("X-Real-IP");
      if (ip.empty()) {
        std::string_view fwd = r.headers.Get("X-Forwarded-For");
        size_t cut = fwd.find(", ");
        ip = cut == std::string_view::npos ? fwd : fwd.substr(0, cut);
      }
      // When all three headers are empty, the connection's address stays.
      if (!ip.empty())
        r.remote_addr = std::string(ip);
      next(w, r);
    };
  };
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  if (ns < 0)
    out += '-';
  // Magnitude as unsigned so the most negative value does not overflow.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u == 0)
    return "0s";
  // Below a microsecond, whole nanoseconds; then µs and ms with up to 3 and 6 fraction digits.
  // From one second on, hours appear only when nonzero, and minutes appear whenever hours do, so
  // 3605 s gives 1h0m5s.
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    AppendScaled(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t hours = secs / 3600;
    uint64_t mins = secs / 60 % 60;
    if (hours > 0)
      out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0)
      out += std::to_string(mins) + "m";
    // Seconds within the minute plus leftover nanoseconds: 90.5 s gives mins 1 and 30500000000
    // scaled by 9, so 1m30.5s.
    AppendScaled(out, (secs % 60) * 1000000000 + u % 1000000000, 9);
    out += 's';
  }
  return out;
}

std::string AccessLine(const Request& r, const ResponseWriter& w, std::chrono::nanoseconds elapsed,
                       bool colour) {
  std::string line;
  line.reserve(160);
  if (!r.request_id.empty())
    Colour(line, colour, "33", "[" + r.request_id + "] ");
  Colour(line, colour, "36", "\"");
  Colour(line, colour, "35;1", r.method + " ");
  Colour(line, colour, "36",
         std::string(r.tls ? "https" : "http") + "://" + r.host + r.target + " " + r.proto + "\" ");
  line += "from ";
  line += r.remote_addr;
  line += " - ";
  char status[16];
  // A reply that wrote nothing has status 0 and shows as 000.
  std::snprintf(status, sizeof status, "%03d", w.status());
  Colour(line, colour, StatusColour(w.status()), status);
  std::string bytes = " ";
  bytes += std::to_string(w.bytes_written());
  bytes += 'B';
  Colour(line, colour, "34;1", bytes);
  line += " in ";
  // Green under 0.5 s, yellow under 5 s, red otherwise.
  const char* time_colour = elapsed < std::chrono::milliseconds(500) ? "32"
                            : elapsed < std::chrono::seconds(5)      ? "33"
                                                                     : "31";
  Colour(line, colour, time_colour, FormatDuration(elapsed));
  return line;
}

Middleware AccessLog(log::StdLogger& out, bool colour) {
  return [&out, colour](HandlerFunc next) -> HandlerFunc {
    return [&out, colour, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      // The line is written even when a later stage fails and the failure passes through here.
      struct Writer {
        log::StdLogger& out;
        bool colour;
        Request& r;
        ResponseWriter& w;
        std::chrono::steady_clock::time_point start;
        // A reply aborted by Recoverer for AbortHandler produces no line.
        ~Writer() {
          if (w.aborted())
            return;
          out.Output(AccessLine(r, w, std::chrono::steady_clock::now() - start, colour));
        }
      } writer{out, colour, r, w, start};
      next(w, r);
    };
  };
}

Middleware Recoverer() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      try {
        next(w, r);
      } catch (const AbortHandler&) {
        w.Reset();
        w.Abort();
      } catch (...) {
        std::string what = "unknown failure";
        // Rethrowing is the only way to inspect what catch(...) caught; a std::exception supplies
        // what(), and anything else keeps the default text.
        try {
          throw;
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::string head = "panic: " + what + "\n\nstack at the point of recovery:\n";
        (void)!::write(STDERR_FILENO, head.data(), head.size());
        void* frames[64];
        int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
        // Reset discards any partial headers and body, so the client sees a bare 500; without it
        // an earlier status would win over WriteHeader.
        w.Reset();
        w.WriteHeader(500);
      }
    };
  };
}

bool StdoutIsCharDevice() {
  struct stat st {};
  // A failed fstat counts as false.
  return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace vk::app
