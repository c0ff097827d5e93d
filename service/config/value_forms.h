#pragma once
// Typed decoding of configuration value texts. Each parser returns an empty string on success
// and an error text otherwise; on failure *out is left unchanged. The texts are taken exactly
// as given: no whitespace is trimmed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::config {

// A signed 64-bit integer: optional sign, then decimal digits, or a base prefix 0x/0X
// (hexadecimal), 0o/0O or a bare leading 0 (octal), 0b/0B (binary). Empty text is 0.
// Values outside the 64-bit range are an error.
std::string ParseInt(std::string_view text, int64_t* out);

// One of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False. Empty text is false.
std::string ParseBool(std::string_view text, bool* out);

// A sequence of decimal numbers (fractions allowed, as in 1.5h or .5s), each followed by a
// unit: ns, us, µs (U+00B5 or U+03BC), ms, s, m, h; optionally signed as a whole. "0" alone is
// accepted. Empty text, a missing or unknown unit and a total outside the signed 64-bit
// nanosecond range are errors.
std::string ParseDuration(std::string_view text, std::chrono::nanoseconds* out);

}  // namespace vk::config
