// Producer throughput: one confirmed send after another, as the HTTP handlers do.
//  - FakeBroker: the producer's own cost (locks, queue hand-offs, confirmation matching).
//  - RealBroker: a full round trip to the broker on 127.0.0.1:5672 (persistent message,
//    publisher confirmation); skipped when no broker answers.
// Also the cost of one hand-off through the queue class between two threads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "queue/broker/address.h"
#include "queue/broker/fake_broker.h"
#include "queue/broker/producer.h"

namespace vk::queue {
namespace {

using namespace std::chrono_literals;

bool BrokerReachable() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5672);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void RunSends(benchmark::State& state, Producer& producer) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::string err = producer.Publish(body);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SendFakeBroker(benchmark::State& state) {
  std::shared_ptr<FakeBroker> broker;
  FakeBroker::Start(AmqpAddressFor("bench.fake", 5672, "u", "p"), &broker);
  auto rabbit = RabbitMQConnect("bench.fake", 5672, "u", "p", true, 100ms);
  auto producer = NewProducer(rabbit);
  RunSends(state, *producer);
  rabbit->Shutdown();
  producer.reset();
  broker->Stop();
}
BENCHMARK(BM_SendFakeBroker)->Arg(256)->Arg(64 << 10);

void BM_SendRealBroker(benchmark::State& state) {
  if (!BrokerReachable()) {
    state.SkipWithError("no broker on 127.0.0.1:5672");
    return;
  }
  auto rabbit = RabbitMQConnect("127.0.0.1", 5672, "guest", "guest", false, 1s);
  auto producer = NewProducer(rabbit);
  RunSends(state, *producer);
  rabbit->Shutdown();
  producer.reset();
}
BENCHMARK(BM_SendRealBroker)->Arg(256)->Arg(64 << 10)->UseRealTime();

void BM_ChanPingPong(benchmark::State& state) {
  Chan<int> ping(1);
  Chan<int> pong(1);
  std::thread echo([&] {
    while (std::optional<int> v = ping.Receive()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Receive());
  }
  ping.Close();
  echo.join();
}
BENCHMARK(BM_ChanPingPong)->UseRealTime();

}  // namespace
}  // namespace vk::queue

BENCHMARK_MAIN();
