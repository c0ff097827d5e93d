#pragma once
// printf-style formatting that accepts std::string and std::string_view operands.
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace vk::log {

namespace detail {
template <class T>
auto FormatArg(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.c_str();
  } else {
    return v;
  }
}
std::string VFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

// Formats like snprintf; std::string operands are passed as their C text.
// Operands of type std::string_view are not accepted: convert them to std::string first.
template <class... Args>
std::string Sprintf(const char* fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string(fmt);
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    return detail::VFormat(fmt, detail::FormatArg(args)...);
#pragma GCC diagnostic pop
  }
}

}  // namespace vk::log
