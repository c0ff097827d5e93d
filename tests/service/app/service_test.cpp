// vaultkeeper-http as a user runs it: a real process, a real socket, and where the behaviour is
// the broker's, the local broker (reached directly or through a TCP forwarder that can cut it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "broker_admin.h"
#include "model/records.h"
#include "queue/encoding/encode.h"
#include "tcp_proxy.h"

namespace vk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using queue::testing::BrokerAdmin;
using queue::testing::BrokerReachable;
using queue::testing::TcpProxy;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binding to port 0 lets the kernel pick a port, which is read back and released. The port is only
// known free at that moment, and another process could take it before the service binds.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One HTTP/1.1 exchange on a fresh connection; "" when nothing listens.
std::string Http(int port, const std::string& method, const std::string& path,
                 const std::string& body = "") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns "", which WaitListening treats as not listening yet.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Connection: close plus an explicit Content-Length, even 0, make the server end the connection
  // after replying. The recv loop below can then read until EOF or the 10-second timeout.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Everything after the first blank line, with no chunked decoding. The result is "" when the
// header block never ends.
std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// The service under test, with its own configuration directory and captured output.
class Service {
 public:
  // Each instance gets its own directory, named from the pid and a per-process counter, so
  // services started by one test process never share config or logs. The child points stdout and
  // stderr at files in that directory and execs the binary with --config-dir. Exit status 127
  // means exec itself failed.
  explicit Service(const std::string& config_ini, std::vector<std::string> extra_args = {}) {
    dir_ = fs::temp_directory_path() /
           ("vk-service-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.ini") << config_ini;
    pid_ = fork();
    if (pid_ == 0) {
      int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<std::string> args = {VK_HTTP_BINARY, "--config-dir", dir_.string()};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit skips the atexit handlers and buffered streams copied from the test process.
      _exit(127);
    }
  }
  // Only a child not yet reaped by WaitExit is killed, and it is then reaped so no zombie remains.
  // Directory removal ignores errors.
  ~Service() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Exit status, or -1 when the process still runs after `limit`.
  int WaitExit(std::chrono::milliseconds limit) {
    // The process is polled every 20 ms with WNOHANG. A signal death maps to 128 plus the signal,
    // as a shell reports it: SIGKILL, which is 9, gives 137.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Any non-empty reply to GET /ready counts, even 404 or 405. This only tells that the port
  // accepts and answers.
  bool WaitListening(int port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Http(port, "GET", "/ready").empty())
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The whole stderr file is re-read on each 50 ms poll.
  bool WaitStderr(const std::string& needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Stderr().find(needle) != std::string::npos)
        return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Stdout() const { return ReadFile(dir_ / "stdout"); }
  std::string Stderr() const { return ReadFile(dir_ / "stderr"); }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// The 200 ms reconnect interval keeps retry loops short. extra is appended after the [rabbitmq]
// keys, so extra keys without a section header land in that section.
std::string Config(int http_port, int broker_port, const std::string& extra = "") {
  return "[application]\nport = " + std::to_string(http_port) +
         "\n[rabbitmq]\nhost = 127.0.0.1\nport = " + std::to_string(broker_port) +
         "\nusername = vktest\npassword = vktest\nreconnectinterval = 200ms\n" + extra;
}

// Every case must end the process with status 1 and log its message after a date-time stamp. Only
// the no-credentials case runs without --embedded-broker, and its expected message comes from the
// broker connect step.
TEST(ServiceStart, FatalStartFailuresExitWith1) {
  struct Case {
    const char* name;
    std::string config;
    const char* message;
    bool embedded = true;
  };
  const Case cases[] = {
      {"port not a number", "[application]\nport = abc\n",
       "Unable to decode application configs: "},
      {"duration without unit", "[rabbitmq]\nreconnectinterval = 5\n",
       "Unable to decode application configs: "},
      {"no credentials", "[application]\nport = 0\n[rabbitmq]\nhost = 127.0.0.1\n",
       "RabbitMQConnect: connect err: missing username/password", /*embedded=*/false},
      {"listening fails", "[application]\nport = 70000\n[rabbitmq]\nusername = u\npassword = p\n",
       "listen tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(c.config, c.embedded ? std::vector<std::string>{"--embedded-broker"}
                                   : std::vector<std::string>{});
    EXPECT_EQ(s.WaitExit(20s), 1);
    std::string err = s.Stderr();
    // The pattern requires a "YYYY/MM/DD HH:MM:SS " stamp somewhere in stderr.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// Service is not used here because it would create the directory and write config.ini. Output goes
// to /dev/null since only the exit status is checked.
TEST(ServiceStart, NoConfigurationFileExitsWith1) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(VK_HTTP_BINARY, VK_HTTP_BINARY, "--config-dir", "/nonexistent-vk-dir", nullptr);
    _exit(127);
  }
  int st;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
}

// The configuration sets only the port. The embedded broker lets the enqueue route answer 200
// without an external broker.
TEST(ServiceEmbedded, RoutesAndAccessLog) {
  int port = FreePort();
  Service s("[application]\nport = " + std::to_string(port) + "\n", {"--embedded-broker"});
  ASSERT_TRUE(s.WaitListening(port, 20s)) << s.Stderr();
  std::string r405 = Http(port, "GET", "/enqueue/archive");
  EXPECT_EQ(r405.rfind("HTTP/1.1 405 ", 0), 0u) << r405;
  EXPECT_EQ(Body(r405), "");
  std::string r404 = Http(port, "POST", "/x");
  EXPECT_EQ(r404.rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(Body(r404), R"({"data":"Not Found"})");
  std::string ok = Http(port, "POST", "/enqueue/archive", R"({"archive_path":"/a"})");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok;
  EXPECT_EQ(Body(ok), R"({"data":{}})");
  EXPECT_NE(s.Stderr().find("Starting Server on port: " + std::to_string(port)), std::string::npos);
  std::string out = s.Stdout();
  // The access log line needs the stamp, a bracketed request id, the full URL built from the Host
  // header, the client address, the status and the body size. 20B is the length of {"data":"Not
  // Found"}.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[^ ]+/[A-Za-z0-9]{10}-\d{6}\] "POST )"
                      R"(http://localhost/x HTTP/1\.1" from 127\.0\.0\.1:\d+ - 404 20B in \S+\n)")))
      << out;
  // The log goes to a file, so it must contain no ANSI escape sequences.
  EXPECT_EQ(out.find("\033["), std::string::npos);  // no colours into a file
}

class RealBrokerService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests in this fixture are skipped, not failed, when no broker answers locally.
    if (!BrokerReachable())
      GTEST_SKIP() << "no broker on 127.0.0.1:5672 (scripts/rabbitmq.sh start)";
  }
};

TEST_F(RealBrokerService, ArchiveAndRetrieveReachTheDurableQueueExactly) {
  BrokerAdmin admin;
  ASSERT_EQ(admin.error(), "");
  int port = FreePort();
  Service s(Config(port, queue::testing::kBrokerPort));
  ASSERT_TRUE(s.WaitListening(port, 30s)) << s.Stderr();

  // The service's first event is an archive event and its second a retrieve event; encoding the
  // same two events in the same order here allocates the same type ids.
  auto archive = std::make_shared<model::ArchiveData>();
  archive->ArchivePath = "/a";
  archive->IsUnappend = true;
  // The pid makes each run's messages unique, so Take cannot match a leftover message from another
  // run.
  archive->TransferTask.FileID = "f-" + std::to_string(getpid());
  archive->TransferTask.Size = 300;
  std::string want_archive;
  ASSERT_EQ(queue::EncodeMessage({"archive", archive}, &want_archive), "");
  auto retrieve = std::make_shared<model::RetrieveData>();
  retrieve->CurDir = "/c-" + std::to_string(getpid());
  std::string want_retrieve;
  ASSERT_EQ(queue::EncodeMessage({"retrieve", retrieve}, &want_retrieve), "");

  std::string r1 = Http(port, "POST", "/enqueue/archive",
                        R"({"archive_path":"/a","file_id":")" + archive->TransferTask.FileID +
                            R"(","size":300,"is_unappend":true})");
  EXPECT_EQ(Body(r1), R"({"data":{}})") << r1 << s.Stderr();
  std::string r2 =
      Http(port, "POST", "/enqueue/retrieve", R"({"cur_dir":")" + retrieve->CurDir + "\"}");
  EXPECT_EQ(Body(r2), R"({"data":{}})") << r2 << s.Stderr();

  // Both events must land in archive_queue as text/plain with deliveryMode 2, the AMQP persistent
  // mode. Take locates each message by its encoded bytes.
  for (const std::string* want : {&want_archive, &want_retrieve}) {
    queue::testing::ReceivedMessage msg;
    ASSERT_TRUE(admin.Take("archive_queue", *want, &msg));
    EXPECT_EQ(msg.contentType, "text/plain");
    EXPECT_EQ(msg.deliveryMode, 2);
  }
  // Redeclaring the queue as durable succeeds only when the existing queue is durable too, because
  // AMQP rejects a declare with different attributes.
  EXPECT_EQ(admin.Declare("archive_queue", /*durable=*/true), "");
}

// While the proxy refuses, the service logs connect errors, keeps retrying and does not open its
// HTTP port. After Up it listens and enqueues. After Down it logs the lost connection and answers
// 500. After the second Up it logs the reconnect.
TEST_F(RealBrokerService, NothingListensUntilTheBrokerIsReachedThenLossAndReturnAreLogged) {
  TcpProxy proxy(queue::testing::kBrokerPort);  // refuses dials until Up
  int port = FreePort();
  Service s(Config(port, proxy.port()));
  ASSERT_TRUE(s.WaitStderr("RabbitMQ.TryReconnect: connect err: ", 10s)) << s.Stderr();
  EXPECT_NE(s.Stderr().find("RabbitMQConnect: connect err: "), std::string::npos);
  EXPECT_EQ(Http(port, "GET", "/x"), "");  // the HTTP port is not open yet

  proxy.Up();
  ASSERT_TRUE(s.WaitListening(port, 20s)) << s.Stderr();
  EXPECT_EQ(Body(Http(port, "POST", "/enqueue/archive", "{}")), R"({"data":{}})");

  proxy.Down();  // the broker goes away under a running service
  ASSERT_TRUE(s.WaitStderr("Producer connection closed with err: ", 10s)) << s.Stderr();
  std::string down = Http(port, "POST", "/enqueue/archive", "{}");
  EXPECT_EQ(down.rfind("HTTP/1.1 500 ", 0), 0u) << down;
  proxy.Up();
  ASSERT_TRUE(s.WaitStderr("Producer reconnected", 20s)) << s.Stderr();
  std::string again;
  // The first requests after "Producer reconnected" may still fail, so the test retries up to 50
  // times at 100 ms, about 5 seconds.
  for (int i = 0; i < 50; ++i) {
    again = Http(port, "POST", "/enqueue/archive", "{}");
    if (Body(again) == R"({"data":{}})")
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Body(again), R"({"data":{}})") << s.Stderr();
}

}  // namespace
}  // namespace vk::app
