#include "queue/broker/address.h"

#include <charconv>
#include <optional>

namespace vk::queue {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nothing else is transformed ("+" stays "+").
std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size())
      return std::nullopt;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits "host[:port]" or "[v6]:port" into host and port.
std::string ParseHostPort(std::string_view hp, AmqpAddress* out) {
  std::string_view host = hp;
  std::string_view port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos)
      return "invalid address: unterminated IPv6 host";
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return "invalid address: unexpected text after the host";
      port = rest.substr(1);
    }
  } else if (size_t colon = hp.rfind(':'); colon != std::string_view::npos) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.empty())
    return "invalid address: missing host";
  std::optional<std::string> decoded = PercentDecode(host);
  if (!decoded)
    return "invalid address: bad percent-encoding in the host";
  out->host = *decoded;
  out->port = kDefaultPort;
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return "invalid address: bad port";
    }
    out->port = value;
  }
  return "";
}

std::string ParseUserInfo(std::string_view info, AmqpAddress* out) {
  size_t colon = info.find(':');
  std::optional<std::string> user = PercentDecode(info.substr(0, colon));
  if (!user)
    return "invalid address: bad percent-encoding in the user name";
  out->user = *user;
  out->password.clear();
  if (colon != std::string_view::npos) {
    std::optional<std::string> password = PercentDecode(info.substr(colon + 1));
    if (!password)
      return "invalid address: bad percent-encoding in the password";
    out->password = *password;
  }
  return "";
}

}  // namespace

std::string AmqpAddress::HostPort() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string out;
  out.append(v6 ? "[" : "").append(host).append(v6 ? "]" : "");
  out.append(":").append(std::to_string(port));
  return out;
}

std::string FormatAmqpAddress(std::string_view user, std::string_view password,
                              std::string_view host, int port) {
  std::string out = "amqp://";
  out.append(user).append(":").append(password).append("@").append(host);
  out.append(":").append(std::to_string(port));
  return out;
}

std::string AmqpAddressFor(std::string_view host, int port, std::string_view user,
                           std::string_view password) {
  return FormatAmqpAddress(user, password, host.empty() ? kDefaultHost : host,
                           port == 0 ? kDefaultPort : port);
}

std::string ParseAmqpAddress(std::string_view address, AmqpAddress* out) {
  constexpr std::string_view kScheme = "amqp://";
  if (address.substr(0, kScheme.size()) != kScheme) {
    return "invalid address: the scheme must be amqp://";
  }
  std::string_view rest = address.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  AmqpAddress parsed;
  // The password may itself contain '@' only percent-encoded, so the last '@' ends the
  // user information even when a careless encoder left one in.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (std::string err = ParseUserInfo(authority.substr(0, at), &parsed); !err.empty()) {
      return err;
    }
    authority = authority.substr(at + 1);
  }
  if (std::string err = ParseHostPort(authority, &parsed); !err.empty())
    return err;
  if (slash != std::string_view::npos) {
    std::optional<std::string> vhost = PercentDecode(rest.substr(slash + 1));
    if (!vhost)
      return "invalid address: bad percent-encoding in the virtual host";
    parsed.vhost = *vhost;
  }
  *out = std::move(parsed);
  return "";
}

}  // namespace vk::queue
