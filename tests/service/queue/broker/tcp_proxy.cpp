#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vk::queue::testing {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Binds a listening socket; port 0 picks a free one.
int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
  int probe = Listen(0);
  port_ = LocalPort(probe);
  ::close(probe);
  ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  Send(Cmd::kQuit);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::Up() {
  Send(Cmd::kUp);
}
void TcpProxy::Down() {
  Send(Cmd::kDown);
}
void TcpProxy::Freeze() {
  Send(Cmd::kFreeze);
}

std::vector<int> TcpProxy::UpstreamPorts() {
  std::lock_guard lock(mu_);
  return upstreamPorts_;
}

void TcpProxy::Send(Cmd cmd) {
  std::unique_lock lock(mu_);
  cmd_ = cmd;
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
  done_.wait(lock, [&] { return cmd_ == Cmd::kNone; });
}

void TcpProxy::Run() {
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (listen_ >= 0)
      fds.push_back({listen_, POLLIN, 0});
    for (const Pair& p : pairs_) {
      short ev = frozen_ ? 0 : POLLIN;
      fds.push_back({p.client, ev, 0});
      fds.push_back({p.upstream, ev, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0)
      continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      Cmd cmd;
      {
        std::lock_guard lock(mu_);
        cmd = cmd_;
      }
      bool quit = Handle(cmd);
      {
        std::lock_guard lock(mu_);
        cmd_ = Cmd::kNone;
      }
      done_.notify_all();
      if (quit)
        return;
      continue;  // the descriptor set may have changed
    }
    size_t i = 1;
    if (listen_ >= 0 && (fds[i++].revents & POLLIN))
      Accept();
    const size_t existing = (fds.size() - i) / 2;  // pairs accepted just now are not polled
    std::vector<size_t> dead;
    for (size_t k = 0; k < existing; ++k, i += 2) {
      if (!Forward(pairs_[k], fds[i].revents, fds[i + 1].revents))
        dead.push_back(k);
    }
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) ClosePair(*it);
  }
}

bool TcpProxy::Forward(const Pair& p, short clientEvents, short upstreamEvents) {
  const short ready = POLLIN | POLLHUP | POLLERR;
  if ((clientEvents & ready) && !Copy(p.client, p.upstream))
    return false;
  if ((upstreamEvents & ready) && !Copy(p.upstream, p.client))
    return false;
  return true;
}

bool TcpProxy::Copy(int from, int to) {
  char buf[65536];
  ssize_t n = ::recv(from, buf, sizeof buf, 0);
  return n > 0 && WriteAll(to, buf, static_cast<size_t>(n));
}

void TcpProxy::ClosePair(size_t k) {
  ::close(pairs_[k].client);
  ::close(pairs_[k].upstream);
  pairs_.erase(pairs_.begin() + static_cast<long>(k));
  std::lock_guard lock(mu_);
  upstreamPorts_.erase(upstreamPorts_.begin() + static_cast<long>(k));
}

bool TcpProxy::Handle(Cmd cmd) {
  switch (cmd) {
    case Cmd::kUp:
      frozen_ = false;
      if (listen_ < 0)
        listen_ = Listen(port_);
      return false;
    case Cmd::kDown:
      frozen_ = false;
      if (listen_ >= 0)
        ::close(listen_);
      listen_ = -1;
      CloseAll();
      return false;
    case Cmd::kFreeze:
      frozen_ = true;
      return false;
    case Cmd::kQuit:
      if (listen_ >= 0)
        ::close(listen_);
      CloseAll();
      return true;
    case Cmd::kNone:
      return false;
  }
  return false;
}

void TcpProxy::Accept() {
  int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0)
    return;
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(upstreamPort_);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(upstream);
    ::close(client);
    return;
  }
  pairs_.push_back(Pair{client, upstream});
  std::lock_guard lock(mu_);
  upstreamPorts_.push_back(LocalPort(upstream));
}

void TcpProxy::CloseAll() {
  for (const Pair& p : pairs_) {
    ::close(p.client);
    ::close(p.upstream);
  }
  pairs_.clear();
  std::lock_guard lock(mu_);
  upstreamPorts_.clear();
}

}  // namespace vk::queue::testing
