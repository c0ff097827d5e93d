// The engine log: line prefix, level thresholds, stream selection.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "brel.h"
#include "log.h"
#include "test_support.h"

namespace {

using brel_test::LogCapture;

// One line through each macro, from error down to debug, for the threshold tests.
void LogOneOfEachLevel() {
  BREL_LOGE("error line\n");
  BREL_LOGW("warning line\n");
  BREL_LOGI("information line\n");
  BREL_LOGD("debug line\n");
}

TEST(EngineLog, LineHasTimeFunctionUnitAndLinePrefix) {
  // Level 1 keeps error lines only. The line number is taken on the line just before the log call,
  // hence the + 1.
  LogCapture log(1);
  int line = __LINE__ + 1;
  BREL_LOGE("value %d\n", 42);
  std::smatch m;
  std::string text = log.Text();
  // Expected shape: a bracketed number, then the function, source unit and line, then two spaces
  // and the message. Inside a gtest test the function is TestBody.
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex(R"(\[(\d+)\]\[([^,]+), ([^:]+):(\d+)\]  value 42\n)")))
      << text;
  EXPECT_EQ(m[2], "TestBody");
  EXPECT_EQ(m[3], "log_test");  // the source unit: file name without directory or extension
  EXPECT_EQ(std::stoi(m[4]), line);
}

TEST(EngineLog, EngineLinesNameTheEngineFunctionAndUnit) {
  LogCapture log(1);
  // An unknown backend type makes brel_open log from inside the engine, so the prefix names
  // brel_open and the unit brel.
  EXPECT_EQ(brel_open(BREL_ROLE_CLIENT, 5), nullptr);
  EXPECT_TRUE(std::regex_match(
      log.Text(), std::regex(R"(\[\d+\]\[brel_open, brel:\d+\]  Invalid backend type 5\n)")))
      << log.Text();
}

// A threshold and the messages expected to appear at it.
struct LevelCase {
  int level;
  std::vector<std::string> written;
};

class EngineLogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(EngineLogLevel, WritesLinesAtOrBelowTheLevel) {
  LogCapture log(GetParam().level);
  LogOneOfEachLevel();
  std::string text = log.Text();
  const char* all[] = {"error line", "warning line", "information line", "debug line"};
  for (const char* message : all) {
    bool expected = false;
    for (const std::string& w : GetParam().written) expected |= (w == message);
    EXPECT_EQ(text.find(message) != std::string::npos, expected)
        << message << " at level " << GetParam().level;
  }
}

// Level 0 writes nothing, and each level up adds the next severity.
INSTANTIATE_TEST_SUITE_P(
    Levels, EngineLogLevel,
    ::testing::Values(LevelCase{0, {}}, LevelCase{1, {"error line"}},
                      LevelCase{2, {"error line", "warning line"}},
                      LevelCase{3, {"error line", "warning line", "information line"}},
                      LevelCase{4,
                                {"error line", "warning line", "information line", "debug line"}}));

TEST(EngineLog, OutOfRangeLevelsAreIgnored) {
  // Levels 5 and -1 leave the threshold at 2, while 0 is accepted.
  LogCapture log(2);
  brel_setLogLevel(5);
  EXPECT_EQ(BrelLogLevel(), 2);
  brel_setLogLevel(-1);
  EXPECT_EQ(BrelLogLevel(), 2);
  brel_setLogLevel(0);
  EXPECT_EQ(BrelLogLevel(), 0);
}

TEST(EngineLog, NullStreamRestoresStandardError) {
  // After a null file the lines go to standard error. The level is set back to 0 afterwards so
  // later tests start quiet.
  brel_setLogLevel(1);
  brel_setLogFile(nullptr);
  ::testing::internal::CaptureStderr();
  BREL_LOGE("to standard error\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  brel_setLogLevel(0);
  EXPECT_NE(err.find("]  to standard error\n"), std::string::npos);
}

TEST(EngineLog, LinesFromSeveralThreadsStayWhole) {
  // Four threads write 200 lines each, 800 in all. Every newline-delimited piece of the output
  // must match one whole line, so no two lines may interleave.
  LogCapture log(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) BREL_LOGI("thread %d line %d end\n", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  std::string text = log.Text();
  std::regex line(R"(\[\d+\]\[[^\]]+\]  thread \d line \d+ end)");
  size_t count = 0;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    ++count;
  }
  EXPECT_EQ(count, 800u);
}

}  // namespace
