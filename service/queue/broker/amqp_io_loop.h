#pragma once
// The I/O thread of one network connection (see amqp_client.h). Internal to the client.
//
// Ownership: after construction only the I/O thread touches the rabbitmq-c connection state;
// it destroys it (closing the socket) when the connection ends. Other threads reach the
// connection only through Execute.
#include <amqp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/broker/client.h"

namespace vk::queue::detail {

enum class Op {
  kOpenChannel,
  kQueueDeclare,
  kConfirm,
  kPublish,
  kNotifyPublish,
  kNotifyClose,
  kCloseChannel,
  kCloseConnection,
};

struct CommandResult {
  std::string err;  // "" on success
  uint16_t channel = 0;
  uint64_t deliveryTag = 0;
  DeclaredQueue queue;
};

struct Command {
  Op op = Op::kOpenChannel;
  uint16_t channel = 0;
  std::string exchange;  // publish
  std::string name;      // routing key of a publish, or queue name
  std::string body;
  PublishOptions publish;
  QueueOptions queue;
  bool noWait = false;
  std::shared_ptr<Chan<Confirmation>> confirms;
  std::shared_ptr<Chan<AmqpError>> closeErrors;
  std::promise<CommandResult> done;
};

class IoLoop {
 public:
  // Takes ownership of a logged-in connection and starts the I/O thread.
  explicit IoLoop(amqp_connection_state_t state);
  // Ends the connection without a close handshake if it is still up, and joins the thread.
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Hands `cmd` to the I/O thread and waits for its result. After the connection has ended,
  // fails at once with ClosedError().
  CommandResult Execute(std::unique_ptr<Command> cmd);
  bool IsClosed() const { return ended_.load(std::memory_order_acquire); }

 private:
  struct ChannelState {
    bool open = true;
    bool confirm = false;
    uint64_t nextTag = 1;
    bool pendingReturn = false;  // a basic.return waits for the confirmation it precedes
    std::vector<std::shared_ptr<Chan<Confirmation>>> confirms;
  };

  void ThreadMain();
  bool PopCommand(std::unique_ptr<Command>* cmd);
  void Run(std::unique_ptr<Command> cmd);
  CommandResult OpenChannel();
  CommandResult QueueDeclare(Command& cmd);
  CommandResult Confirm(Command& cmd);
  CommandResult Publish(Command& cmd);
  CommandResult CloseChannel(uint16_t channel);
  void CloseConnection(std::unique_ptr<Command> cmd);
  void DrainInput();
  void Dispatch(const amqp_frame_t& frame);
  void EmitConfirmation(uint16_t channel, uint64_t tag, bool multiple, bool ack);
  void WaitForWork();
  // Turns a failed request into its error, answering and recording a close by the broker.
  AmqpError RequestFailure(const amqp_rpc_reply_t& reply, uint16_t channel);
  void EndChannel(uint16_t channel);
  ChannelState* OpenState(uint16_t channel);
  void Lost(const AmqpError& err);
  void Finish();
  static void FailClosed(Command& cmd, const std::optional<AmqpError>& finalError);

  // I/O thread only.
  amqp_connection_state_t state_;
  std::map<uint16_t, ChannelState> channels_;
  uint16_t nextChannel_ = 1;
  bool done_ = false;
  std::optional<AmqpError> error_;  // why the connection ended; empty for an orderly close
  std::unique_ptr<Command> closing_;
  CommandResult closingResult_;
  std::vector<std::shared_ptr<Chan<AmqpError>>> closeErrors_;
  std::chrono::steady_clock::time_point lastInput_;

  // Shared with callers.
  std::mutex mu_;
  std::deque<std::unique_ptr<Command>> queue_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_; no more commands run
  bool abort_ = false;                          // guarded by mu_
  std::optional<AmqpError> finalError_;         // guarded by mu_; error_ once closed_
  std::atomic<bool> ended_{false};
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace vk::queue::detail
