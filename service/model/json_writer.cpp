/*
 * Turns strings and integers into JSON text appended to a buffer, with string escaping suited to
 * embedding in HTML. AppendString, IsValidUtf8 and CoerceUtf8 walk their input the same way: ASCII
 * bytes one at a time, and otherwise Utf8SeqLen decides whether a whole well-formed sequence
 * starts at that byte. A byte that starts no such sequence becomes U+FFFD (or a false result), and
 * the walk moves on by one byte, so the continuation bytes after it are judged on their own.
 */
#include "model/json_writer.h"

#include <charconv>

namespace vk::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t Utf8SeqLen(std::string_view s, size_t i, unsigned* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n;
  unsigned min;
  // C0 and C1 are excluded as leads because they could only give overlong forms, and F5 and above
  // would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, c &= 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, c &= 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, c &= 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is refused, so each remaining byte becomes its own U+FFFD.
  if (i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80)
      return 0;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  // The min check rejects overlong forms, e.g. E0 80 80 decodes to 0, below 0x800; surrogate code
  // points are refused too.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  *cp = c;
  return n;
}
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Only a lower bound, since escapes can make the output longer than s plus its quotes.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendU4(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendU4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = Utf8SeqLen(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU4(out, cp);
      i += n;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = Utf8SeqLen(s, i, &cp);
    if (n == 0)
      return false;
    i += n;
  }
  return true;
}

std::string CoerceUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    unsigned cp = 0;
    size_t n = Utf8SeqLen(s, i, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  // 24 bytes hold the longest 64-bit value (20 digits, or 19 plus a sign), so to_chars cannot run
  // out of room here.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace vk::json
