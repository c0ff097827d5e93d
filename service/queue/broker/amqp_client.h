#pragma once
// The network AMQP 0-9-1 client, built on rabbitmq-c.
//
// rabbitmq-c connections are not thread-safe, so each connection has exactly one owner of its
// socket: an I/O thread. Callers hand it commands (open a channel, declare, confirm.select,
// publish, close) through a queue and an eventfd and wait for each command's result. Between
// commands the thread polls the socket, so publisher confirmations, returns, heartbeats and
// closes by the broker are handled promptly even when nobody is sending.
#include <chrono>
#include <memory>
#include <string>

#include "queue/broker/client.h"

namespace vk::queue {

struct DialOptions {
  std::chrono::seconds heartbeat{10};
  // Limits the TCP connect and, separately, the login handshake.
  std::chrono::seconds connectTimeout{30};
  // Limits each request that waits for a broker answer (channel.open, queue.declare,
  // confirm.select, the closes) and each stalled socket write.
  std::chrono::seconds requestTimeout{30};
};

// Connects to `address` (amqp://user:password@host:port[/vhost]) with PLAIN authentication,
// locale en_US, the virtual host of the address ("/" when it has none), a frame size of
// 128 KiB and the given heartbeat. Returns "" and the live connection in *out, or the error.
// Error texts never contain the password.
std::string DialAmqp(const std::string& address, const DialOptions& options,
                     std::shared_ptr<AmqpConnection>* out);

}  // namespace vk::queue
