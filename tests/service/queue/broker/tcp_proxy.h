#pragma once
// A TCP forwarder between the client under test and the real broker, so a test can make the
// broker unreachable, cut connections or freeze them without disturbing the broker itself or
// anyone else using it.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::queue::testing {

class TcpProxy {
 public:
  // Reserves a local port on 127.0.0.1 that forwards to 127.0.0.1:upstreamPort once Up.
  explicit TcpProxy(int upstreamPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Starts accepting: connections are forwarded byte for byte.
  void Up();
  // Stops accepting (dials are refused) and closes every forwarded connection.
  void Down();
  // Stops forwarding without closing anything: both ends see silence.
  void Freeze();
  // Local ports of the upstream sides, as the broker sees its peers.
  std::vector<int> UpstreamPorts();

 private:
  enum class Cmd { kNone, kUp, kDown, kFreeze, kQuit };
  struct Pair {
    int client;
    int upstream;
  };
  void Send(Cmd cmd);
  void Run();
  bool Handle(Cmd cmd);
  void Accept();
  // Moves what is readable; false when the pair is finished.
  bool Forward(const Pair& p, short clientEvents, short upstreamEvents);
  static bool Copy(int from, int to);
  void ClosePair(size_t k);
  void CloseAll();

  const int upstreamPort_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  int listen_ = -1;
  bool frozen_ = false;
  std::vector<Pair> pairs_;  // proxy thread only

  std::mutex mu_;
  std::condition_variable done_;
  Cmd cmd_ = Cmd::kNone;            // guarded by mu_; kNone once handled
  std::vector<int> upstreamPorts_;  // guarded by mu_; parallel to pairs_
  std::thread thread_;
};

}  // namespace vk::queue::testing
