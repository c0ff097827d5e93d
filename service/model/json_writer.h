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

}  // namespace vk::json
