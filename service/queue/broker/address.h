#pragma once
// Broker addresses of the form amqp://user:password@host:port[/vhost].
// The user name and password appear in the address percent-encoded; parsing decodes them.
// Error texts never repeat the password, so they are safe to log.
#include <string>
#include <string_view>

namespace vk::queue {

inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultPort = 5672;
inline constexpr const char* kDefaultVhost = "/";

struct AmqpAddress {
  std::string user;      // decoded
  std::string password;  // decoded
  std::string host;      // without brackets for an IPv6 literal
  int port = kDefaultPort;
  std::string vhost = kDefaultVhost;

  // "host:port" (an IPv6 host in brackets): the part of the address that may be logged.
  std::string HostPort() const;
};

// "amqp://%s:%s@%s:%d" from its parts, inserted unchanged: characters that the URI syntax
// reserves must already be percent-encoded in user and password.
std::string FormatAmqpAddress(std::string_view user, std::string_view password,
                              std::string_view host, int port);

// The address the connection object dials for these settings: empty host and zero port take
// the defaults (127.0.0.1, 5672). Used to register an in-process fake broker.
std::string AmqpAddressFor(std::string_view host, int port, std::string_view user,
                           std::string_view password);

// Parses `address` into *out. Returns "" on success or the error text. Accepts the scheme
// amqp only; a missing port means 5672, a missing path the virtual host "/", and otherwise
// the virtual host is the decoded path after its leading "/".
std::string ParseAmqpAddress(std::string_view address, AmqpAddress* out);

}  // namespace vk::queue
