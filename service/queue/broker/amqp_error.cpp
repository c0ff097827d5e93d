#include "queue/broker/amqp_error.h"

#include <cstdio>

namespace vk::queue {

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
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
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string AmqpError::Text() const {
  return "Exception (" + std::to_string(code) + ") Reason: " + QuoteText(reason);
}

AmqpError ClosedError() {
  return {kChannelError, "channel/connection is not open"};
}

}  // namespace vk::queue
