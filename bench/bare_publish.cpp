// The reference for the end-to-end benchmark: one connection that publishes a persistent message
// to "archive_queue" and waits for the broker's confirmation before the next, for a fixed time.
// This is the ceiling of a design that confirms one message at a time. The body is the encoded
// archive event that the benchmark's HTTP requests produce.
//   vk_bare_publish <seconds> [host] [port] [user] [password]
// With VK_BENCH_PRODUCER=1 the same loop runs through the service's own producer instead.
// Prints: <who>: <n> msgs in <s> s, <rate> msg/s, p50 <ms> ms, p99 <ms> ms
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/records.h"
#include "queue/broker/producer.h"
#include "queue/broker/rabbitmq.h"
#include "queue/encoding/encode.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Ok(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type == AMQP_RESPONSE_NORMAL)
    return true;
  std::fprintf(stderr, "bare: %s failed (reply type %d)\n", what, r.reply_type);
  return false;
}

// Waits for the confirmation of the last publish; false on a nack or a failure.
bool WaitConfirm(amqp_connection_state_t conn) {
  while (true) {
    amqp_frame_t frame;
    if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK)
      return false;
    if (frame.frame_type != AMQP_FRAME_METHOD)
      continue;
    if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD)
      return true;
    if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD)
      return false;
  }
}

void Report(const char* who, std::vector<double>& latencies_ms, Clock::time_point start) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) {
    return latencies_ms.empty() ? 0.0
                                : latencies_ms[static_cast<size_t>(p * (latencies_ms.size() - 1))];
  };
  std::printf("%s: %zu msgs in %.1f s, %.0f msg/s, p50 %.3f ms, p99 %.3f ms\n", who,
              latencies_ms.size(), elapsed, latencies_ms.size() / elapsed, pct(0.50), pct(0.99));
}

// Runs send() repeatedly for `seconds`, recording each call's latency.
template <class Send>
bool Loop(double seconds, std::vector<double>* latencies_ms, Send send) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    if (!send())
      return false;
    latencies_ms->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return true;
}

int ProducerLoop(double seconds, const char* host, int port, const char* user, const char* password,
                 const vk::model::Event& ev) {
  auto rabbit =
      vk::queue::RabbitMQConnect(host, port, user, password, false, std::chrono::seconds(1));
  auto producer = vk::queue::NewProducer(rabbit);
  std::vector<double> latencies_ms;
  const auto start = Clock::now();
  bool ok = Loop(seconds, &latencies_ms, [&] {
    std::string err = producer->SendMessage(ev);
    if (!err.empty())
      std::fprintf(stderr, "producer: %s\n", err.c_str());
    return err.empty();
  });
  Report("producer", latencies_ms, start);
  rabbit->Shutdown();
  return ok ? 0 : 1;
}

int BareLoop(double seconds, const char* host, int port, const char* user, const char* password,
             const std::string& body) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (!sock || amqp_socket_open(sock, host, port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "bare: cannot reach %s:%d\n", host, port);
    return 1;
  }
  if (!Ok(amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, user, password), "login"))
    return 1;
  amqp_channel_open(conn, 1);
  if (!Ok(amqp_get_rpc_reply(conn), "channel.open"))
    return 1;
  amqp_queue_declare(conn, 1, amqp_cstring_bytes("archive_queue"), 0, 1, 0, 0, amqp_empty_table);
  if (!Ok(amqp_get_rpc_reply(conn), "queue.declare"))
    return 1;
  amqp_confirm_select(conn, 1);
  if (!Ok(amqp_get_rpc_reply(conn), "confirm.select"))
    return 1;

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 2;
  amqp_bytes_t payload{body.size(), const_cast<char*>(body.data())};

  std::vector<double> latencies_ms;
  const auto start = Clock::now();
  bool ok = Loop(seconds, &latencies_ms, [&] {
    return amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes("archive_queue"), 0, 0,
                              &props, payload) == AMQP_STATUS_OK &&
           WaitConfirm(conn);
  });
  if (!ok)
    std::fprintf(stderr, "bare: publish failed\n");
  Report("bare", latencies_ms, start);
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seconds> [host] [port] [user] [password]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const char* host = argc > 2 ? argv[2] : "127.0.0.1";
  const int port = argc > 3 ? std::atoi(argv[3]) : 5672;
  const char* user = argc > 4 ? argv[4] : "guest";
  const char* password = argc > 5 ? argv[5] : "guest";

  auto data = std::make_shared<vk::model::ArchiveData>();
  data->ArchivePath = "/a";
  data->IsUnappend = true;
  data->TransferTask.FileID = "f1";
  data->TransferTask.Size = 300;
  vk::model::Event ev{"archive", data};
  if (std::getenv("VK_BENCH_PRODUCER"))
    return ProducerLoop(seconds, host, port, user, password, ev);
  std::string body;
  if (!vk::queue::EncodeMessage(ev, &body).empty())
    return 1;
  return BareLoop(seconds, host, port, user, password, body);
}
