#pragma once
// Primitive encodings of the queue message stream (all multi-byte quantities big-endian), over
// three kinds of byte sink: a Counter that only measures, a Writer that fills memory sized by a
// Counter pass, and an Appender that grows a string (used when building descriptions once).
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vk::queue::wire {

struct Counter {
  size_t n = 0;
  void Byte(uint8_t) { ++n; }
  void Bytes(const char*, size_t k) { n += k; }
};

struct Writer {
  char* p;
  void Byte(uint8_t b) { *p++ = static_cast<char>(b); }
  void Bytes(const char* d, size_t k) {
    if (k > 0)
      std::memcpy(p, d, k);
    p += k;
  }
};

struct Appender {
  std::string& s;
  void Byte(uint8_t b) { s += static_cast<char>(b); }
  void Bytes(const char* d, size_t k) { s.append(d, k); }
};

// Below 128: one byte. Otherwise the negated byte count, then the bytes without leading zeros.
inline size_t UintLen(uint64_t u) {
  return u < 128 ? 1 : 1 + (std::bit_width(u) + 7) / 8;
}

template <class Sink>
void PutUint(Sink& s, uint64_t u) {
  if (u < 128) {
    s.Byte(static_cast<uint8_t>(u));
    return;
  }
  const int n = (std::bit_width(u) + 7) / 8;
  s.Byte(static_cast<uint8_t>(256 - n));
  for (int i = n - 1; i >= 0; --i) s.Byte(static_cast<uint8_t>(u >> (8 * i)));
}

// Bit 0 flags a complemented value: i >= 0 is 2i, i < 0 is 2(-i-1)+1.
inline uint64_t ZigZag(int64_t i) {
  const uint64_t u = static_cast<uint64_t>(i);
  return i < 0 ? (~u << 1) | 1 : u << 1;
}

template <class Sink>
void PutInt(Sink& s, int64_t i) {
  PutUint(s, ZigZag(i));
}

template <class Sink>
void PutText(Sink& s, std::string_view t) {
  PutUint(s, t.size());
  s.Bytes(t.data(), t.size());
}

inline size_t TextLen(std::string_view t) {
  return UintLen(t.size()) + t.size();
}

// Writes one record: (field delta, value) pairs, zero values left out, then the end byte 00.
template <class Sink>
class Record {
 public:
  explicit Record(Sink& s) : s_(s) {}

  // Starts field n (field numbers only grow within a record).
  Sink& Field(int n) {
    PutUint(s_, static_cast<uint64_t>(n - last_));
    last_ = n;
    return s_;
  }
  void Text(int n, std::string_view v) {
    if (!v.empty())
      PutText(Field(n), v);
  }
  void Uint(int n, uint64_t v) {
    if (v != 0)
      PutUint(Field(n), v);
  }
  void Int(int n, int64_t v) {
    if (v != 0)
      PutInt(Field(n), v);
  }
  void Bool(int n, bool v) {
    if (v)
      Field(n).Byte(1);
  }
  void End() { s_.Byte(0); }

 private:
  Sink& s_;
  int last_ = -1;
};

}  // namespace vk::queue::wire
