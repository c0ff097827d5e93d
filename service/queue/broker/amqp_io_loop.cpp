#include "queue/broker/amqp_io_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace vk::queue::detail {

namespace {

using Clock = std::chrono::steady_clock;

// How long the thread sleeps in poll when nothing happens; bounds how late an outgoing
// heartbeat can be.
constexpr int kPollIntervalMs = 500;

amqp_bytes_t Bytes(std::string& s) {
  return amqp_bytes_t{s.size(), s.data()};
}

std::string Text(const amqp_bytes_t& b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

AmqpError LibraryError(int status) {
  return {kFrameError, amqp_error_string2(status)};
}

}  // namespace

IoLoop::IoLoop(amqp_connection_state_t state) : state_(state) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  lastInput_ = Clock::now();
  thread_ = std::thread([this] { ThreadMain(); });
}

IoLoop::~IoLoop() {
  {
    std::lock_guard lock(mu_);
    abort_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(wakeFd_);
}

CommandResult IoLoop::Execute(std::unique_ptr<Command> cmd) {
  std::future<CommandResult> result = cmd->done.get_future();
  std::optional<AmqpError> finalError;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      queue_.push_back(std::move(cmd));
    } else {
      finalError = finalError_;
    }
  }
  if (cmd) {
    FailClosed(*cmd, finalError);
  } else {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  return result.get();
}

void IoLoop::FailClosed(Command& cmd, const std::optional<AmqpError>& finalError) {
  if (cmd.op == Op::kNotifyPublish && cmd.confirms)
    cmd.confirms->Close();
  if (cmd.op == Op::kNotifyClose && cmd.closeErrors) {
    if (finalError)
      cmd.closeErrors->TrySend(*finalError);
    cmd.closeErrors->Close();
  }
  CommandResult r;
  if (cmd.op != Op::kNotifyPublish && cmd.op != Op::kNotifyClose)
    r.err = ClosedError().Text();
  cmd.done.set_value(std::move(r));
}

void IoLoop::ThreadMain() {
  while (!done_) {
    std::unique_ptr<Command> cmd;
    while (!done_ && PopCommand(&cmd)) Run(std::move(cmd));
    if (done_)
      break;
    DrainInput();
    if (done_)
      break;
    WaitForWork();
  }
  Finish();
}

bool IoLoop::PopCommand(std::unique_ptr<Command>* cmd) {
  std::lock_guard lock(mu_);
  if (abort_) {
    done_ = true;
    return false;
  }
  if (queue_.empty())
    return false;
  *cmd = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void IoLoop::Run(std::unique_ptr<Command> cmd) {
  CommandResult r;
  switch (cmd->op) {
    case Op::kOpenChannel:
      r = OpenChannel();
      break;
    case Op::kQueueDeclare:
      r = QueueDeclare(*cmd);
      break;
    case Op::kConfirm:
      r = Confirm(*cmd);
      break;
    case Op::kPublish:
      r = Publish(*cmd);
      break;
    case Op::kCloseChannel:
      r = CloseChannel(cmd->channel);
      break;
    case Op::kNotifyPublish:
      if (ChannelState* c = OpenState(cmd->channel)) {
        c->confirms.push_back(cmd->confirms);
      } else {
        cmd->confirms->Close();
      }
      break;
    case Op::kNotifyClose:
      closeErrors_.push_back(cmd->closeErrors);
      break;
    case Op::kCloseConnection:
      CloseConnection(std::move(cmd));
      return;
  }
  cmd->done.set_value(std::move(r));
}

IoLoop::ChannelState* IoLoop::OpenState(uint16_t channel) {
  auto it = channels_.find(channel);
  return it != channels_.end() && it->second.open ? &it->second : nullptr;
}

CommandResult IoLoop::OpenChannel() {
  CommandResult r;
  const uint16_t channel = nextChannel_++;
  if (amqp_channel_open(state_, channel) == nullptr) {
    r.err = RequestFailure(amqp_get_rpc_reply(state_), channel).Text();
    return r;
  }
  channels_[channel] = ChannelState{};
  r.channel = channel;
  return r;
}

CommandResult IoLoop::QueueDeclare(Command& cmd) {
  CommandResult r;
  if (OpenState(cmd.channel) == nullptr) {
    r.err = ClosedError().Text();
    return r;
  }
  if (cmd.queue.noWait) {
    r.err = AmqpError{kNotAllowed, "queue declaration without waiting is not supported"}.Text();
    return r;
  }
  const QueueOptions& q = cmd.queue;
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(state_, cmd.channel, Bytes(cmd.name), 0, q.durable, q.exclusive,
                         q.autoDelete, amqp_empty_table);
  if (ok == nullptr) {
    r.err = RequestFailure(amqp_get_rpc_reply(state_), cmd.channel).Text();
    return r;
  }
  r.queue = DeclaredQueue{Text(ok->queue), ok->message_count, ok->consumer_count};
  return r;
}

CommandResult IoLoop::Confirm(Command& cmd) {
  CommandResult r;
  if (OpenState(cmd.channel) == nullptr) {
    r.err = ClosedError().Text();
    return r;
  }
  if (cmd.noWait) {
    amqp_confirm_select_t req{1};
    if (int rc = amqp_send_method(state_, cmd.channel, AMQP_CONFIRM_SELECT_METHOD, &req);
        rc != AMQP_STATUS_OK) {
      Lost(LibraryError(rc));
      r.err = LibraryError(rc).Text();
      return r;
    }
  } else if (amqp_confirm_select(state_, cmd.channel) == nullptr) {
    r.err = RequestFailure(amqp_get_rpc_reply(state_), cmd.channel).Text();
    return r;
  }
  ChannelState* c = OpenState(cmd.channel);
  if (c != nullptr && !c->confirm) {
    c->confirm = true;  // the broker numbers the publishes that follow from 1
    c->nextTag = 1;
  }
  return r;
}

CommandResult IoLoop::Publish(Command& cmd) {
  CommandResult r;
  ChannelState* c = OpenState(cmd.channel);
  if (c == nullptr) {
    r.err = ClosedError().Text();
    return r;
  }
  amqp_basic_properties_t props;
  std::memset(&props, 0, sizeof props);
  if (!cmd.publish.contentType.empty()) {
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = Bytes(cmd.publish.contentType);
  }
  if (cmd.publish.deliveryMode != 0) {
    props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = cmd.publish.deliveryMode;
  }
  int rc =
      amqp_basic_publish(state_, cmd.channel, Bytes(cmd.exchange), Bytes(cmd.name),
                         cmd.publish.mandatory, cmd.publish.immediate, &props, Bytes(cmd.body));
  if (rc != AMQP_STATUS_OK) {
    Lost(LibraryError(rc));  // a frame may be half written: the connection is unusable
    r.err = LibraryError(rc).Text();
    return r;
  }
  r.deliveryTag = c->confirm ? c->nextTag++ : 0;
  return r;
}

CommandResult IoLoop::CloseChannel(uint16_t channel) {
  CommandResult r;
  if (OpenState(channel) == nullptr) {
    r.err = ClosedError().Text();
    return r;
  }
  amqp_rpc_reply_t reply = amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS);
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    r.err = RequestFailure(reply, channel).Text();
  }
  EndChannel(channel);
  return r;
}

void IoLoop::CloseConnection(std::unique_ptr<Command> cmd) {
  amqp_rpc_reply_t reply = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    closingResult_.err = LibraryError(reply.library_error).Text();
  } else if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    closingResult_.err = AmqpError{kFrameError, "unexpected answer to connection.close"}.Text();
  }
  // Closed from this side: the close notification carries no error, even when the broker
  // did not answer the close.
  done_ = true;
  closing_ = std::move(cmd);
}

AmqpError IoLoop::RequestFailure(const amqp_rpc_reply_t& reply, uint16_t channel) {
  AmqpError err{kFrameError, "missing reply to a request"};
  if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    err = LibraryError(reply.library_error);
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
             reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* m = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    err = AmqpError{m->reply_code, Text(m->reply_text)};
    amqp_channel_close_ok_t ok{0};
    amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    EndChannel(channel);
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
             reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    err = AmqpError{m->reply_code, Text(m->reply_text)};
    amqp_connection_close_ok_t ok{0};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  // The connection has one channel in use; without it nothing can be published, so any
  // failed request ends the connection and lets the owner reconnect.
  Lost(err);
  return err;
}

void IoLoop::EndChannel(uint16_t channel) {
  auto it = channels_.find(channel);
  if (it == channels_.end())
    return;
  it->second.open = false;
  for (auto& sink : it->second.confirms) sink->Close();
  it->second.confirms.clear();
}

void IoLoop::DrainInput() {
  int pending = 0;
  const int fd = amqp_get_sockfd(state_);
  if (fd >= 0 && ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0)
    lastInput_ = Clock::now();
  while (!done_) {
    timeval zero{0, 0};
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT)
      return;
    if (rc != AMQP_STATUS_OK) {
      Lost(LibraryError(rc));
      return;
    }
    lastInput_ = Clock::now();
    Dispatch(frame);
    amqp_maybe_release_buffers(state_);
  }
}

void IoLoop::Dispatch(const amqp_frame_t& frame) {
  // Header and body frames only follow a basic.return; their content is not needed.
  if (frame.frame_type != AMQP_FRAME_METHOD)
    return;
  const amqp_method_t& m = frame.payload.method;
  switch (m.id) {
    case AMQP_BASIC_ACK_METHOD: {
      auto* ack = static_cast<amqp_basic_ack_t*>(m.decoded);
      EmitConfirmation(frame.channel, ack->delivery_tag, ack->multiple, true);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* nack = static_cast<amqp_basic_nack_t*>(m.decoded);
      EmitConfirmation(frame.channel, nack->delivery_tag, nack->multiple, false);
      break;
    }
    case AMQP_BASIC_RETURN_METHOD:
      if (ChannelState* c = OpenState(frame.channel))
        c->pendingReturn = true;
      break;
    case AMQP_CHANNEL_CLOSE_METHOD:
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_rpc_reply_t reply{};
      reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      reply.reply = m;
      RequestFailure(reply, frame.channel);
      break;
    }
    default:
      break;  // connection.blocked/unblocked and the like need no answer
  }
}

void IoLoop::EmitConfirmation(uint16_t channel, uint64_t tag, bool multiple, bool ack) {
  ChannelState* c = OpenState(channel);
  if (c == nullptr)
    return;
  // The broker sends basic.return right before the confirmation of the same message.
  Confirmation conf{tag, ack, multiple, c->pendingReturn};
  c->pendingReturn = false;
  for (auto& sink : c->confirms) sink->TrySend(conf);
}

void IoLoop::WaitForWork() {
  const int fd = amqp_get_sockfd(state_);
  if (fd < 0) {
    Lost(LibraryError(AMQP_STATUS_SOCKET_CLOSED));
    return;
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int n = ::poll(fds, 2, kPollIntervalMs);
  if (n > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count;
    (void)!::read(wakeFd_, &count, sizeof count);
  }
  if (n > 0 && (fds[0].revents & POLLIN))
    lastInput_ = Clock::now();
  // rabbitmq-c only notices a silent broker inside a long wait, and this thread never waits
  // inside the library, so missed heartbeats are counted here: two intervals of silence.
  const int heartbeat = amqp_get_heartbeat(state_);
  if (heartbeat > 0 && Clock::now() - lastInput_ > std::chrono::seconds(2 * heartbeat)) {
    Lost(LibraryError(AMQP_STATUS_HEARTBEAT_TIMEOUT));
  }
}

void IoLoop::Lost(const AmqpError& err) {
  if (done_)
    return;
  done_ = true;
  error_ = err;
}

void IoLoop::Finish() {
  amqp_destroy_connection(state_);  // closes the socket
  state_ = nullptr;
  ended_.store(true, std::memory_order_release);
  std::deque<std::unique_ptr<Command>> pending;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    finalError_ = error_;
    pending.swap(queue_);
  }
  for (auto& [id, c] : channels_) EndChannel(id);
  for (auto& sink : closeErrors_) {
    if (error_)
      sink->TrySend(*error_);
    sink->Close();
  }
  for (auto& cmd : pending) FailClosed(*cmd, error_);
  if (closing_)
    closing_->done.set_value(std::move(closingResult_));
}

}  // namespace vk::queue::detail
