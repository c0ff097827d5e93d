/*
 * Tests the logging layer. LevelName maps level numbers 0 to 7 to names and falls back to "LEVEL"
 * plus the number. Logger drops messages below its threshold and forwards the rest to every LogMux
 * it holds. StdLogger writes formatted lines to a file descriptor, with optional date and short
 * source-file prefixes. Output is gathered in a Capture file and compared as text once the calls
 * are done.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "log/logger.h"

namespace vk::log {
namespace {

// Collects what a StdLogger writes, in an unlinked temporary file (a pipe could fill up).
class Capture {
 public:
  Capture() : file_(std::tmpfile()) { EXPECT_NE(file_, nullptr); }
  ~Capture() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::string Finish() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // Reads the descriptor from offset 0 to the end with pread, independent of the stream's own
    // position.
    while ((n = pread(fd(), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(LevelName, KnownAndUnknownLevels) {
  const std::pair<int, const char*> cases[] = {
      {0, "EMERG"}, {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"},  {4, "WARNING"},  {5, "NOTICE"},
      {6, "INFO"},  {7, "DEBUG"}, {8, "LEVEL8"},   {9, "LEVEL9"}, {-1, "LEVEL-1"},
  };
  for (auto [level, name] : cases) EXPECT_EQ(LevelName(level), name);
}

// With threshold kError, Warningf is dropped while Errorf and Criticalf pass, and the null entry
// in the outputs list produces nothing. line is taken right after the Errorf call so that the
// file:line prefix can be matched exactly, and the trailing newline in "kept\n" is not doubled.
TEST(Logger, ThresholdAndLineForm) {
  Capture cap;
  auto out = std::make_shared<StdLogger>(cap.fd(), StdLogger::kDateTime | StdLogger::kShortFile);
  Logger logger(kError, {std::make_shared<LogMux>(out), nullptr});
  logger.Errorf("Enqueue failed [err=%s]", std::string("EOF"));
  const int line = __LINE__ - 1;
  logger.Warningf("dropped %d", 4);
  logger.Criticalf("kept\n");
  std::string text = cap.Finish();
  std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:)" + std::to_string(line) +
                  R"(: \[ERROR\] Enqueue failed \[err=EOF\]\n)"
                  R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger_test\.cpp:\d+: \[CRITICAL\] kept\n)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(Logger, EveryOutputInOrder) {
  // Both muxes receive the same line; with flags 0 no date or file prefix is written.
  Capture a, b;
  Logger logger(kDebug, {std::make_shared<LogMux>(std::make_shared<StdLogger>(a.fd(), 0)),
                         std::make_shared<LogMux>(std::make_shared<StdLogger>(b.fd(), 0))});
  logger.Info("to both");
  EXPECT_EQ(a.Finish(), "[INFO] to both\n");
  EXPECT_EQ(b.Finish(), "[INFO] to both\n");
}

// Println separates its arguments with a space. Printf adds a newline only when the text lacks
// one, so an empty message becomes a bare newline, and Print treats '%' as plain text.
TEST(StdLogger, FormsAndNewlineRule) {
  Capture cap;
  StdLogger l(cap.fd(), 0);
  l.Printf("Producer connection closed with err: %s, retrying to reconnect\n", std::string("x"));
  l.Println("Starting Server on port:", 8080);
  l.Printf("%s", "");
  l.Print("plain 100%");
  EXPECT_EQ(cap.Finish(),
            "Producer connection closed with err: x, retrying to reconnect\n"
            "Starting Server on port: 8080\n\nplain 100%\n");
}

TEST(StdLogger, FatalWritesTimestampedLineAndExits1) {
  // Fatalf on the shared Std() logger writes a timestamped line and exits with code 1; EXPECT_EXIT
  // runs it in a child process and matches the child's stderr.
  EXPECT_EXIT(
      Std().Fatalf("Fail to load configs: %s", std::string("nope")), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fail to load configs: nope\n$");
}

TEST(StdLogger, ConcurrentLinesNeverInterleave) {
  // Four threads each write 200 lines of 100 identical letters. Cutting the output into 101-byte
  // chunks only yields uniform lines if every line arrived whole, giving 800 of them.
  Capture cap;
  StdLogger l(cap.fd(), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i) l.Printf("%s", std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  std::string text = cap.Finish();
  size_t lines = 0;
  for (size_t pos = 0; pos < text.size(); pos += 101, ++lines) {
    std::string line = text.substr(pos, 101);
    ASSERT_EQ(line, std::string(100, line[0]) + "\n");
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace vk::log
