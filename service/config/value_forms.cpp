#include "config/value_forms.h"

#include <array>
#include <limits>

namespace vk::config {

namespace {

constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// Magnitude of the most negative int64_t.
constexpr uint64_t kInt64MinMagnitude = kInt64Max + 1;

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Value of c as a digit in any base up to 16, or -1.
int DigitValue(char c) {
  if (IsDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Removes a leading '+' or '-' from *s; returns true for '-'.
bool TakeSign(std::string_view* s) {
  if (s->empty() || ((*s)[0] != '+' && (*s)[0] != '-'))
    return false;
  bool neg = (*s)[0] == '-';
  s->remove_prefix(1);
  return neg;
}

// Removes the base prefix from *s (which holds no sign) and returns the base.
int TakeBase(std::string_view* s) {
  if (s->size() < 2 || (*s)[0] != '0')
    return 10;
  switch ((*s)[1]) {
    case 'x':
    case 'X':
      s->remove_prefix(2);
      return 16;
    case 'o':
    case 'O':
      s->remove_prefix(2);
      return 8;
    case 'b':
    case 'B':
      s->remove_prefix(2);
      return 2;
    default:
      s->remove_prefix(1);  // a bare leading 0 means octal
      return 8;
  }
}

struct DurationUnit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<DurationUnit, 8> kDurationUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// One "number unit" element of a duration, as parsed from the front of the remaining text.
struct DurationTerm {
  uint64_t whole = 0;
  uint64_t frac = 0;   // fraction digits as an integer …
  uint64_t scale = 1;  // … over this power of ten
  uint64_t unit = 0;
};

// Parses leading decimal digits of *s into *value; returns false on 64-bit overflow.
// *count receives the number of digits consumed.
bool TakeWholeDigits(std::string_view* s, uint64_t* value, size_t* count) {
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    uint64_t d = static_cast<uint64_t>((*s)[i] - '0');
    if (*value > (std::numeric_limits<uint64_t>::max() - d) / 10)
      return false;
    *value = *value * 10 + d;
  }
  s->remove_prefix(i);
  *count = i;
  return true;
}

// Parses fraction digits after a '.'; digits beyond 18 are below a nanosecond of any unit
// that matters and are dropped so the arithmetic stays exact in 128 bits.
size_t TakeFractionDigits(std::string_view* s, DurationTerm* term) {
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    if (i < 18) {
      term->frac = term->frac * 10 + static_cast<uint64_t>((*s)[i] - '0');
      term->scale *= 10;
    }
  }
  s->remove_prefix(i);
  return i;
}

// Parses one term from the front of *s. Returns an error text or "".
std::string TakeDurationTerm(std::string_view* s, std::string_view orig, DurationTerm* term) {
  size_t whole_digits = 0;
  if (!TakeWholeDigits(s, &term->whole, &whole_digits)) {
    return "duration " + Quoted(orig) + " out of range";
  }
  size_t frac_digits = 0;
  if (!s->empty() && (*s)[0] == '.') {
    s->remove_prefix(1);
    frac_digits = TakeFractionDigits(s, term);
  }
  if (whole_digits == 0 && frac_digits == 0)
    return "invalid duration " + Quoted(orig);
  size_t n = 0;
  while (n < s->size() && (*s)[n] != '.' && !IsDigit((*s)[n])) ++n;
  std::string_view unit = s->substr(0, n);
  s->remove_prefix(n);
  if (unit.empty())
    return "missing unit in duration " + Quoted(orig);
  for (const DurationUnit& u : kDurationUnits) {
    if (u.name == unit) {
      term->unit = u.nanos;
      return "";
    }
  }
  return "unknown unit " + Quoted(unit) + " in duration " + Quoted(orig);
}

}  // namespace

std::string ParseInt(std::string_view text, int64_t* out) {
  if (text.empty()) {
    *out = 0;
    return "";
  }
  std::string_view s = text;
  const bool neg = TakeSign(&s);
  const int base = TakeBase(&s);
  if (s.empty())
    return "invalid integer " + Quoted(text);
  const uint64_t limit = neg ? kInt64MinMagnitude : kInt64Max;
  uint64_t mag = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d < 0 || d >= base)
      return "invalid integer " + Quoted(text);
    const uint64_t ud = static_cast<uint64_t>(d);
    if (mag > (limit - ud) / static_cast<uint64_t>(base)) {
      return "integer " + Quoted(text) + " out of range";
    }
    mag = mag * static_cast<uint64_t>(base) + ud;
  }
  // Unsigned negation wraps; the conversion to int64_t is modular, so -2^63 comes out exactly.
  *out = static_cast<int64_t>(neg ? 0 - mag : mag);
  return "";
}

std::string ParseBool(std::string_view text, bool* out) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (t == text) {
      *out = true;
      return "";
    }
  }
  if (text.empty()) {
    *out = false;
    return "";
  }
  for (std::string_view f : kFalse) {
    if (f == text) {
      *out = false;
      return "";
    }
  }
  return "invalid boolean " + Quoted(text);
}

std::string ParseDuration(std::string_view text, std::chrono::nanoseconds* out) {
  std::string_view s = text;
  const bool neg = TakeSign(&s);
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return "";
  }
  if (s.empty())
    return "invalid duration " + Quoted(text);
  const unsigned __int128 limit = neg ? kInt64MinMagnitude : kInt64Max;
  unsigned __int128 total = 0;
  while (!s.empty()) {
    DurationTerm term;
    std::string err = TakeDurationTerm(&s, text, &term);
    if (!err.empty())
      return err;
    // whole < 2^64 and unit < 2^42, so every product and the sum below fit in 128 bits.
    total += static_cast<unsigned __int128>(term.whole) * term.unit;
    total += static_cast<unsigned __int128>(term.frac) * term.unit / term.scale;
    if (total > limit)
      return "duration " + Quoted(text) + " out of range";
  }
  const uint64_t mag = static_cast<uint64_t>(total);
  *out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? 0 - mag : mag));
  return "";
}

}  // namespace vk::config
