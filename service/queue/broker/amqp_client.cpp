#include "queue/broker/amqp_client.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "queue/broker/address.h"
#include "queue/broker/amqp_io_loop.h"
#include "queue/broker/tcp_dial.h"

namespace vk::queue {

namespace {

using detail::Command;
using detail::CommandResult;
using detail::IoLoop;
using detail::Op;

constexpr int kFrameMax = 128 * 1024;

std::unique_ptr<Command> NewCommand(Op op, uint16_t channel = 0) {
  auto cmd = std::make_unique<Command>();
  cmd->op = op;
  cmd->channel = channel;
  return cmd;
}

class ClientChannel final : public AmqpChannel {
 public:
  ClientChannel(std::shared_ptr<IoLoop> loop, uint16_t id) : loop_(std::move(loop)), id_(id) {}

  std::string QueueDeclare(const std::string& name, const QueueOptions& options,
                           DeclaredQueue* out) override {
    auto cmd = NewCommand(Op::kQueueDeclare, id_);
    cmd->name = name;
    cmd->queue = options;
    CommandResult r = loop_->Execute(std::move(cmd));
    if (r.err.empty() && out != nullptr)
      *out = r.queue;
    return r.err;
  }

  std::string Confirm(bool noWait) override {
    auto cmd = NewCommand(Op::kConfirm, id_);
    cmd->noWait = noWait;
    return loop_->Execute(std::move(cmd)).err;
  }

  std::string Publish(const std::string& exchange, const std::string& routingKey,
                      std::string_view body, const PublishOptions& options,
                      uint64_t* deliveryTag) override {
    auto cmd = NewCommand(Op::kPublish, id_);
    cmd->exchange = exchange;
    cmd->name = routingKey;
    cmd->body.assign(body);
    cmd->publish = options;
    CommandResult r = loop_->Execute(std::move(cmd));
    if (deliveryTag != nullptr)
      *deliveryTag = r.deliveryTag;
    return r.err;
  }

  std::shared_ptr<Chan<Confirmation>> NotifyPublish(
      std::shared_ptr<Chan<Confirmation>> confirms) override {
    auto cmd = NewCommand(Op::kNotifyPublish, id_);
    cmd->confirms = confirms;
    loop_->Execute(std::move(cmd));
    return confirms;
  }

  std::string Close() override { return loop_->Execute(NewCommand(Op::kCloseChannel, id_)).err; }

 private:
  std::shared_ptr<IoLoop> loop_;
  uint16_t id_;
};

class ClientConnection final : public AmqpConnection {
 public:
  explicit ClientConnection(std::shared_ptr<IoLoop> loop) : loop_(std::move(loop)) {}

  std::string OpenChannel(std::shared_ptr<AmqpChannel>* out) override {
    CommandResult r = loop_->Execute(NewCommand(Op::kOpenChannel));
    if (r.err.empty())
      *out = std::make_shared<ClientChannel>(loop_, r.channel);
    return r.err;
  }

  void NotifyClose(std::shared_ptr<Chan<AmqpError>> errors) override {
    auto cmd = NewCommand(Op::kNotifyClose);
    cmd->closeErrors = std::move(errors);
    loop_->Execute(std::move(cmd));
  }

  bool IsClosed() const override { return loop_->IsClosed(); }
  std::string Close() override { return loop_->Execute(NewCommand(Op::kCloseConnection)).err; }
  bool IsFake() const override { return false; }

 private:
  std::shared_ptr<IoLoop> loop_;
};

AmqpError LoginError(const amqp_rpc_reply_t& reply) {
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    return {kFrameError, amqp_error_string2(reply.library_error)};
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    return {m->reply_code,
            std::string(static_cast<const char*>(m->reply_text.bytes), m->reply_text.len)};
  }
  return {kFrameError, "unexpected answer during login"};
}

timeval Seconds(std::chrono::seconds s) {
  return timeval{static_cast<time_t>(s.count()), 0};
}

// Builds the rabbitmq-c state around a connected socket; the state owns the socket after.
amqp_connection_state_t NewState(int fd, const DialOptions& options) {
  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr)
    return nullptr;
  amqp_socket_t* socket = amqp_tcp_socket_new(state);
  if (socket == nullptr) {
    amqp_destroy_connection(state);
    return nullptr;
  }
  amqp_tcp_socket_set_sockfd(socket, fd);
  timeval handshake = Seconds(options.connectTimeout);
  amqp_set_handshake_timeout(state, &handshake);
  timeval request = Seconds(options.requestTimeout);
  amqp_set_rpc_timeout(state, &request);
  return state;
}

}  // namespace

std::string DialAmqp(const std::string& address, const DialOptions& options,
                     std::shared_ptr<AmqpConnection>* out) {
  AmqpAddress a;
  if (std::string err = ParseAmqpAddress(address, &a); !err.empty())
    return err;
  int fd = -1;
  if (std::string err = TcpDial(a.host, a.port, options.connectTimeout, &fd); !err.empty()) {
    return err;
  }
  // A write to a broker that stopped reading would otherwise wait forever.
  unsigned int userTimeoutMs = static_cast<unsigned int>(options.requestTimeout.count() * 1000);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
  amqp_connection_state_t state = NewState(fd, options);
  if (state == nullptr) {
    ::close(fd);
    return AmqpError{kFrameError, "out of memory"}.Text();
  }
  amqp_rpc_reply_t reply =
      amqp_login(state, a.vhost.c_str(), 0, kFrameMax, static_cast<int>(options.heartbeat.count()),
                 AMQP_SASL_METHOD_PLAIN, a.user.c_str(), a.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    AmqpError err = LoginError(reply);
    amqp_destroy_connection(state);
    return err.Text();
  }
  *out = std::make_shared<ClientConnection>(std::make_shared<IoLoop>(state));
  return "";
}

}  // namespace vk::queue
