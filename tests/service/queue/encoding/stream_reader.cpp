/*
 * Decodes the encoded queue stream back into its parts, so tests can check ids, names and values
 * without comparing whole byte strings. SplitMessages cuts the stream at each unsigned byte count.
 * Parse reads the Event description from message 1, the Event head and its descriptions from
 * message 2 through ReadEventHead, and the remaining descriptions and the value through ReadRest.
 * All reads go through Reader, which turns short or malformed input into gtest failures and
 * returns zero or clamps instead of reading out of bounds.
 */
#include "stream_reader.h"

#include <gtest/gtest.h>

#include <functional>

namespace vk::queue::test {

std::string Hex(std::string_view hex) {
  std::string out;
  unsigned v = 0;
  int n = 0;
  for (char c : hex) {
    if (c == ' ')
      continue;
    // (c | 0x20) lowercases A to F so both cases parse, and every two digits form one byte.
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++n == 2) {
      out += static_cast<char>(v);
      v = 0, n = 0;
    }
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty())
      out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

uint64_t Reader::Uint() {
  if (AtEnd()) {
    ADD_FAILURE() << "read past the end";
    return 0;
  }
  const uint8_t first = static_cast<uint8_t>(b_[pos_++]);
  if (first < 128)
    return first;
  // A byte under 128 is the value itself; otherwise 256 minus the first byte is the length of a
  // big-endian value, so FE 01 2C reads two bytes as 300 and FF C8 reads one byte as 200.
  const size_t n = 256 - first;
  if (n > 8 || pos_ + n > b_.size()) {
    ADD_FAILURE() << "bad unsigned integer";
    // Jumping to the end stops later reads, so one bad number gives one failure instead of a
    // cascade.
    pos_ = b_.size();
    return 0;
  }
  uint64_t u = 0;
  for (size_t i = 0; i < n; ++i) u = (u << 8) | static_cast<uint8_t>(b_[pos_++]);
  // Only the shortest form is accepted, so a multi-byte value under 128 fails.
  EXPECT_GE(u, 128u) << "an unsigned integer below 128 takes one byte";
  return u;
}

int64_t Reader::Int() {
  const uint64_t u = Uint();
  // The low bit holds the sign: 130 gives 65, 129 gives ~64 = -65, and 1 gives -1.
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

std::string_view Reader::Take(size_t n) {
  if (pos_ + n > b_.size()) {
    ADD_FAILURE() << "read past the end";
    // Clamping returns what remains instead of reading past the view.
    n = b_.size() - pos_;
  }
  std::string_view s = b_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::string Reader::Text() {
  return std::string(Take(Uint()));
}

std::vector<std::string> SplitMessages(std::string_view stream) {
  std::vector<std::string> out;
  // Each message is an unsigned count followed by that many bytes.
  Reader r(stream);
  while (!r.AtEnd()) out.emplace_back(r.Take(r.Uint()));
  return out;
}

namespace {

// Calls fn with each sent field number of one record, until its end byte.
void ForEachField(Reader& r, const std::function<void(int)>& fn) {
  // Starting at -1 makes a first delta of 1 mean field 0; a delta of 0 ends the record.
  int field = -1;
  for (uint64_t delta = r.Uint(); delta != 0; delta = r.Uint()) {
    field += static_cast<int>(delta);
    fn(field);
  }
}

void ReadHeader(Reader& r, Description* d) {
  int64_t id = 0;
  ForEachField(r, [&](int f) {
    if (f == 0)
      d->name = r.Text();
    if (f == 1)
      id = r.Int();
    EXPECT_LE(f, 1) << "unknown TypeHeader field";
  });
  EXPECT_EQ(id, d->id) << "the header's id must be the described type's id";
}

void ReadFieldList(Reader& r, Description* d) {
  const uint64_t count = r.Uint();
  for (uint64_t i = 0; i < count; ++i) {
    std::pair<std::string, int64_t> field;
    ForEachField(r, [&](int f) {
      if (f == 0)
        field.first = r.Text();
      if (f == 1)
        field.second = r.Int();
    });
    d->fields.push_back(field);
  }
}

// A description is sent under the negated id of the type it describes. Its outer record uses field
// 1 for a list and field 2 for a record; inside, field 0 is the header and field 1 is the element
// id or the field list.
Description ReadDescription(Reader& r, int64_t negative_id) {
  Description d;
  d.id = -negative_id;
  int kind = -1;
  ForEachField(r, [&](int f) {
    kind = f;
    EXPECT_TRUE(f == 1 || f == 2) << "only list and record descriptions are expected";
    d.is_list = f == 1;
    ForEachField(r, [&](int g) {
      if (g == 0)
        ReadHeader(r, &d);
      if (g == 1 && d.is_list)
        d.elem = r.Int();
      if (g == 1 && !d.is_list)
        ReadFieldList(r, &d);
    });
  });
  EXPECT_NE(kind, -1) << "empty type description";
  return d;
}

// Message 2: the Event value up to the interface value's name, then descriptions.
void ReadEventHead(Reader& r, ParsedEvent* p) {
  p->event_id = r.Int();
  EXPECT_GT(p->event_id, 0);
  int field = -1;
  for (uint64_t delta = r.Uint(); delta != 0; delta = r.Uint()) {
    field += static_cast<int>(delta);
    if (field == 0)
      p->type = r.Text();
    if (field == 1) {
      p->has_data = true;
      p->registered_name = r.Text();
      break;
    }
  }
  // After the name, message 2 holds only descriptions of the data record and its nested types;
  // without Data the head ends at its 00.
  while (p->has_data && !r.AtEnd()) {
    const int64_t id = r.Int();
    EXPECT_LT(id, 0) << "only descriptions may follow the name in this message";
    p->descriptions.push_back(ReadDescription(r, id));
  }
  EXPECT_TRUE(r.AtEnd());
}

void ReadRest(const std::vector<std::string>& msgs, ParsedEvent* p) {
  for (size_t i = 2; i < msgs.size(); ++i) {
    Reader r(msgs[i]);
    const int64_t id = r.Int();
    if (id < 0) {
      p->descriptions.push_back(ReadDescription(r, id));
    } else {
      EXPECT_EQ(i, msgs.size() - 1) << "the value must be the last message";
      p->value_id = id;
      // The value carries its own byte count, and the 00 after it closes the Event record opened
      // in message 2.
      p->value = std::string(r.Take(r.Uint()));
      EXPECT_EQ(r.Uint(), 0u) << "the Event record must end after its Data";
    }
    EXPECT_TRUE(r.AtEnd());
  }
}

}  // namespace

ParsedEvent Parse(std::string_view stream) {
  ParsedEvent p;
  const std::vector<std::string> msgs = SplitMessages(stream);
  for (const auto& m : msgs) p.message_sizes.push_back(m.size());
  if (msgs.size() < 2) {
    ADD_FAILURE() << "fewer than two messages";
    return p;
  }
  Reader first(msgs[0]);
  const int64_t id = first.Int();
  EXPECT_LT(id, 0) << "message 1 must describe Event";
  p.descriptions.push_back(ReadDescription(first, id));
  EXPECT_TRUE(first.AtEnd());
  Reader second(msgs[1]);
  ReadEventHead(second, &p);
  ReadRest(msgs, &p);
  return p;
}

const Description& Find(const ParsedEvent& p, std::string_view name) {
  for (const auto& d : p.descriptions) {
    if (d.name == name)
      return d;
  }
  ADD_FAILURE() << "no description named " << name;
  // A static empty description lets callers keep a reference after a failure; its id is 0.
  static const Description kNone;
  return kNone;
}

}  // namespace vk::queue::test
