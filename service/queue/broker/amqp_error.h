#pragma once
// Errors of the AMQP layer: a reply code and a reason, as the broker sends them in
// connection.close and channel.close, or as the client makes them up for local failures.
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::queue {

// Reply codes the client uses for failures it detects itself.
inline constexpr int kFrameError = 501;    // the socket failed or the peer vanished
inline constexpr int kChannelError = 504;  // an operation on a channel that is not open
inline constexpr int kNotAllowed = 530;    // a request this client does not offer

struct AmqpError {
  int code = 0;
  std::string reason;

  // "Exception (<code>) Reason: <reason in double quotes>".
  std::string Text() const;
  bool operator==(const AmqpError&) const = default;
};

// The error of every operation on a channel or connection that is no longer open.
AmqpError ClosedError();

// `text` in double quotes; quotes, backslashes and control bytes escaped as in C.
std::string QuoteText(std::string_view text);

}  // namespace vk::queue
