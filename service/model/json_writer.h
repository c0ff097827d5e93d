#pragma once
// The JSON writer shared by every reply and stored record: compact output, strings escaped so
// they are safe inside HTML ("<", ">", "&" as \u003c, \u003e, \u0026), U+2028 and U+2029
// escaped, and invalid UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

void AppendUint(std::string& out, uint64_t v);
void AppendInt(std::string& out, int64_t v);
inline void AppendBool(std::string& out, bool v) {
  out += v ? "true" : "false";
}

// Whether s is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);
// s with every byte that starts no valid UTF-8 sequence replaced by U+FFFD, as the decoder
// treats text in a request: a name in another encoding still decodes instead of failing.
std::string CoerceUtf8(std::string_view s);

}  // namespace vk::json
