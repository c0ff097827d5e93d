#include "broker_admin.h"

#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

namespace vk::queue::testing {

namespace {

amqp_bytes_t Bytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Text(const amqp_bytes_t& b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

}  // namespace

bool BrokerReachable() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kBrokerPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string Ctl(const std::string& args) {
  const std::string cmd = "rabbitmqctl " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr)
    return "";
  std::string out;
  std::array<char, 4096> buf;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  return ::pclose(p) == 0 ? out : "";
}

BrokerAdmin::BrokerAdmin() {
  state_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(state_);
  if (amqp_socket_open(socket, "127.0.0.1", kBrokerPort) != AMQP_STATUS_OK) {
    error_ = "cannot reach the broker";
    return;
  }
  amqp_rpc_reply_t r =
      amqp_login(state_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    error_ = "login as guest failed: " + ReplyError(r);
    return;
  }
  OpenChannel();
}

BrokerAdmin::~BrokerAdmin() {
  if (error_.empty()) {
    amqp_channel_close(state_, channel_, AMQP_REPLY_SUCCESS);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state_);
}

void BrokerAdmin::OpenChannel() {
  ++channel_;
  if (amqp_channel_open(state_, channel_) == nullptr) {
    error_ = "channel.open failed: " + ReplyError(amqp_get_rpc_reply(state_));
  }
}

std::string BrokerAdmin::ReplyError(const amqp_rpc_reply_t& reply) {
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    return amqp_error_string2(reply.library_error);
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    amqp_channel_close_ok_t ok{0};
    amqp_send_method(state_, channel_, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return std::to_string(m->reply_code) + " " + Text(m->reply_text);
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    return std::to_string(m->reply_code) + " " + Text(m->reply_text);
  }
  return "unexpected reply";
}

std::string BrokerAdmin::Declare(const std::string& queue, bool durable) {
  if (amqp_queue_declare(state_, channel_, Bytes(queue), 0, durable, 0, 0, amqp_empty_table) !=
      nullptr) {
    return "";
  }
  std::string err = ReplyError(amqp_get_rpc_reply(state_));
  OpenChannel();
  return err;
}

std::string BrokerAdmin::Purge(const std::string& queue) {
  if (amqp_queue_purge(state_, channel_, Bytes(queue)) != nullptr)
    return "";
  std::string err = ReplyError(amqp_get_rpc_reply(state_));
  OpenChannel();
  return err;
}

bool BrokerAdmin::Take(const std::string& queue, const std::string& body, ReceivedMessage* out) {
  std::vector<uint64_t> others;
  bool found = false;
  while (!found) {
    amqp_rpc_reply_t r = amqp_basic_get(state_, channel_, Bytes(queue), 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD)
      break;
    const uint64_t tag = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded)->delivery_tag;
    amqp_message_t msg;
    if (amqp_read_message(state_, channel_, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL)
      break;
    if (Text(msg.body) == body) {
      found = true;
      out->body = Text(msg.body);
      out->flags = msg.properties._flags;
      if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
        out->contentType = Text(msg.properties.content_type);
      }
      if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) {
        out->deliveryMode = msg.properties.delivery_mode;
      }
      amqp_basic_ack(state_, channel_, tag, 0);
    } else {
      others.push_back(tag);  // held unacknowledged so the next get moves on
    }
    amqp_destroy_message(&msg);
    amqp_maybe_release_buffers(state_);
  }
  for (uint64_t tag : others) amqp_basic_nack(state_, channel_, tag, 0, 1);
  return found;
}

}  // namespace vk::queue::testing
