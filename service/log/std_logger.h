#pragma once
// The standard logger: one timestamped line per message ("YYYY/MM/DD HH:MM:SS text"),
// optionally with the caller's "file:line: " before the text. Writes are serialised so
// lines of different threads never interleave. The fatal forms exit the process with status 1.
#include <cstdio>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "log/format.h"

namespace vk::log {

class StdLogger {
 public:
  enum Flags : unsigned { kDateTime = 1u, kShortFile = 2u };

  // Writes to fd (not owned). flags choose the line prefix.
  explicit StdLogger(int fd, unsigned flags = kDateTime) : fd_(fd), flags_(flags) {}

  // Writes one line: prefix, text, and a newline unless text already ends with one.
  // loc is printed only when the logger has kShortFile.
  void Output(std::string_view text,
              const std::source_location& loc = std::source_location::current());

  // Plain form: the text as given.
  void Print(std::string_view text,
             const std::source_location& loc = std::source_location::current()) {
    Output(text, loc);
  }
  template <class... Args>
  void Printf(const char* fmt, const Args&... args) {
    Output(Sprintf(fmt, args...));
  }
  // Line form: operands joined by single spaces.
  template <class... Args>
  void Println(const Args&... args) {
    Output(JoinSpaced(args...));
  }
  [[noreturn]] void Fatal(std::string_view text) {
    Output(text);
    Exit();
  }
  template <class... Args>
  [[noreturn]] void Fatalf(const char* fmt, const Args&... args) {
    Output(Sprintf(fmt, args...));
    Exit();
  }
  template <class... Args>
  [[noreturn]] void Fatalln(const Args&... args) {
    Output(JoinSpaced(args...));
    Exit();
  }

  int fd() const { return fd_; }
  void set_fd(int fd);

 private:
  template <class... Args>
  static std::string JoinSpaced(const Args&... args) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", out += ToText(args), first = false), ...);
    return out;
  }
  static std::string ToText(const std::string& s) { return s; }
  static std::string ToText(std::string_view s) { return std::string(s); }
  static std::string ToText(const char* s) { return s ? s : ""; }
  template <class T>
  static std::string ToText(const T& v) {
    return std::to_string(v);
  }
  [[noreturn]] static void Exit();

  std::mutex mu_;
  int fd_;
  unsigned flags_;
};

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string TimestampPrefix();

// The process-wide standard logger on standard error (date and time prefix).
StdLogger& Std();

}  // namespace vk::log
