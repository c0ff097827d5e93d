/*
 * Tests the converters ParseInt, ParseBool and ParseDuration, each of which returns an empty
 * string on success and writes its result through the out pointer only then. Table tests feed each
 * converter accepted and rejected spellings. The output is preset to a marker value so that a
 * failure can be shown to leave it unchanged, and messages are checked for the wording of each
 * kind of problem.
 */
#include "config/value_forms.h"

#include <gtest/gtest.h>

#include <limits>

namespace vk::config {
namespace {

using std::chrono::nanoseconds;
// The int64 bounds, used for the edges of both integer and duration parsing.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct IntCase {
  const char* text;
  bool ok;
  int64_t want;
};

TEST(ParseIntTest, AcceptsEveryBaseAndRejectsMalformedOrOverflowingText) {
  // An empty string reads as 0. A sign is optional, the prefixes 0x, 0o and 0b work in either
  // case, and a leading 0 means octal, so "017" is 15 and "08" fails. The minimum value must parse
  // even though its magnitude exceeds kMax, while one past either bound fails; spaces, underscores
  // and fractions are rejected.
  const IntCase cases[] = {
      {"", true, 0},
      {"0", true, 0},
      {"42", true, 42},
      {"+42", true, 42},
      {"-42", true, -42},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"-0x10", true, -16},
      {"0o17", true, 15},
      {"0O17", true, 15},
      {"017", true, 15},
      {"00", true, 0},
      {"0b101", true, 5},
      {"0B11", true, 3},
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"0x7fffffffffffffff", true, kMax},
      {"-0x8000000000000000", true, kMin},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"0x8000000000000000", false, 0},
      {"99999999999999999999999", false, 0},
      {"abc", false, 0},
      {"12a", false, 0},
      {"08", false, 0},
      {"0b102", false, 0},
      {"0o8", false, 0},
      {"0x", false, 0},
      {"0b", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"--1", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1_000", false, 0},
      {"1.5", false, 0},
      {"0xG", false, 0},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    // 777 is a value no case produces, so finding it unchanged after a failure shows the output
    // was not written.
    int64_t got = 777;
    std::string err = ParseInt(c.text, &got);
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(err, "");
      // Every failure message must contain the input text.
      EXPECT_NE(err.find(c.text), std::string::npos) << "error should quote the text: " << err;
      EXPECT_EQ(got, 777) << "output must stay untouched on failure";
    }
  }
}

// Overflow and bad syntax use distinct wording, "out of range" versus "invalid integer".
TEST(ParseIntTest, OverflowIsReportedAsOutOfRange) {
  int64_t got = 0;
  EXPECT_NE(ParseInt("9223372036854775808", &got).find("out of range"), std::string::npos);
  EXPECT_NE(ParseInt("abc", &got).find("invalid integer"), std::string::npos);
}

TEST(ParseBoolTest, AcceptsExactlyTheTwelveSpellingsAndEmpty) {
  // Six spellings mean true, and six plus the empty string mean false. Other mixed-case forms,
  // surrounding spaces and words such as yes or on are errors.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool got = false;
    EXPECT_EQ(ParseBool(t, &got), "") << t;
    EXPECT_TRUE(got) << t;
  }
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    bool got = true;
    EXPECT_EQ(ParseBool(f, &got), "") << f;
    EXPECT_FALSE(got) << f;
  }
  for (const char* bad : {"yes", "no", "on", "off", "tRUE", "TRUe", "2", " true", "true ", "y"}) {
    bool got = true;
    EXPECT_NE(ParseBool(bad, &got), "") << bad;
    EXPECT_TRUE(got) << "output must stay untouched on failure: " << bad;
  }
}

struct DurationCase {
  const char* text;
  bool ok;
  int64_t want_ns;
};

// Nanosecond counts for each unit, so expected values read in the same units as the inputs.
constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kMinute = 60 * kS;
constexpr int64_t kH = 60 * kMinute;

TEST(ParseDurationTest, AcceptsUnitSequencesAndRejectsMalformedText) {
  // A duration is a sequence of number-unit pairs with an optional leading sign, and every number
  // needs a unit except a bare 0, so "00" fails. Fractions may start or end with the dot, units
  // are case-sensitive, and both micro-sign encodings mean microseconds. Digits beyond nanosecond
  // precision are dropped. 2562047h47m16.854775807s equals kMax nanoseconds, and one more
  // nanosecond overflows.
  const DurationCase cases[] = {
      {"0", true, 0},
      {"+0", true, 0},
      {"-0", true, 0},
      {"5s", true, 5 * kS},
      {"1m", true, kMinute},
      {"1m30s", true, kMinute + 30 * kS},
      {"250ms", true, 250 * kMs},
      {"1.5h", true, kH + 30 * kMinute},
      {".5s", true, kS / 2},
      {"1.s", true, kS},
      {"-1.5s", true, -(kS + kS / 2)},
      {"+2h", true, 2 * kH},
      {"3ns", true, 3},
      {"7us", true, 7 * kUs},
      {"7\xC2\xB5s", true, 7 * kUs},  // U+00B5
      {"7\xCE\xBCs", true, 7 * kUs},  // U+03BC
      {"1h2m3s4ms5us6ns", true, kH + 2 * kMinute + 3 * kS + 4 * kMs + 5 * kUs + 6},
      {"0s", true, 0},
      {"1.0000000000000000000001s", true, kS},
      {"2562047h47m16.854775807s", true, kMax},
      {"-2562047h47m16.854775808s", true, kMin},
      {"9223372036854775807ns", true, kMax},
      {"2562047h47m16.854775808s", false, 0},
      {"9223372036854775808ns", false, 0},
      {"3000000h", false, 0},
      {"99999999999999999999h", false, 0},
      {"", false, 0},
      {"5", false, 0},
      {"1h30", false, 0},
      {"1x", false, 0},
      {"1S", false, 0},
      {"1sec", false, 0},
      {"s", false, 0},
      {".s", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {"--1s", false, 0},
      {"1 s", false, 0},
      {" 1s", false, 0},
      {"00", false, 0},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Same 777 marker as in the integer cases.
    nanoseconds got(777);
    std::string err = ParseDuration(c.text, &got);
    if (c.ok) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got.count(), c.want_ns);
    } else {
      EXPECT_NE(err, "");
      EXPECT_EQ(got.count(), 777) << "output must stay untouched on failure";
    }
  }
}

TEST(ParseDurationTest, ErrorsSayWhatIsWrong) {
  // Each failure kind has its own wording, and the unknown-unit and invalid-duration messages
  // quote the offending text.
  nanoseconds got{};
  EXPECT_NE(ParseDuration("5", &got).find("missing unit"), std::string::npos);
  EXPECT_NE(ParseDuration("1x", &got).find("unknown unit \"x\""), std::string::npos);
  EXPECT_NE(ParseDuration("3000000h", &got).find("out of range"), std::string::npos);
  EXPECT_NE(ParseDuration("", &got).find("invalid duration \"\""), std::string::npos);
}

}  // namespace
}  // namespace vk::config
