#pragma once
// A small consumer of the queue message stream for tests: it splits a body into messages,
// reads type descriptions and the Event value, and reports malformed input as test failures.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::queue::test {

// "25 FF 81" -> the bytes 0x25 0xFF 0x81.
std::string Hex(std::string_view hex);
std::string ToHex(std::string_view bytes);

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  uint64_t Uint();
  int64_t Int();
  std::string Text();
  std::string_view Take(size_t n);
  bool AtEnd() const { return pos_ == b_.size(); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// The contents of each message (without their byte counts).
std::vector<std::string> SplitMessages(std::string_view stream);

struct Description {
  int64_t id = 0;
  std::string name;
  bool is_list = false;
  std::vector<std::pair<std::string, int64_t>> fields;  // records: (name, type id)
  int64_t elem = 0;                                     // lists: the element's type id
};

struct ParsedEvent {
  std::vector<Description> descriptions;  // in stream order
  std::vector<size_t> message_sizes;      // contents only
  int64_t event_id = 0;
  std::string type;
  bool has_data = false;
  std::string registered_name;
  int64_t value_id = 0;
  std::string value;  // the concrete record's value bytes
};

ParsedEvent Parse(std::string_view stream);

// The description with the given name, or a failure.
const Description& Find(const ParsedEvent& p, std::string_view name);

}  // namespace vk::queue::test
