// The HTTP server on a real socket: keep-alive, bad input, limits, blocking handlers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/middleware.h"
#include "app/response.h"
#include "app/router.h"
#include "app/server.h"

namespace vk::app {
namespace {

// A blocking loopback client with a 10-second receive timeout. A server that never answers makes
// ReadResponse return "" instead of hanging the test.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(fd_); }

  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE and
    // killing the test process.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads one response (headers plus Content-Length body). Empty on EOF.
  std::string ReadResponse() {
    // buf_ survives between calls, so pipelined responses that arrive in one recv are handed out
    // one at a time. The header block is lowercased so any capitalisation of Content-Length
    // matches, and cl + 16 skips the 16 characters of "content-length: ". Example: headers ending
    // at end = 56 with length 2 need 62 bytes. The first 62 are returned and the rest stay
    // buffered.
    while (true) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = 0;
        size_t cl = Lower(buf_.substr(0, end)).find("content-length: ");
        if (cl != std::string::npos)
          len = std::stoul(buf_.substr(cl + 16));
        // Without a Content-Length the response is taken as headers only. The interim "100
        // Continue" reply is read that way.
        if (buf_.size() >= end + 4 + len) {
          std::string out = buf_.substr(0, end + 4 + len);
          buf_.erase(0, end + 4 + len);
          return out;
        }
      }
      char tmp[4096];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      // EOF, an error or the 10-second timeout all end the read with "".
      if (n <= 0)
        return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // True only for an orderly shutdown (recv returns 0). Pending data, a timeout or an error give
  // false.
  bool ClosedByPeer() {
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  int fd_;
  std::string buf_;
};

// The server listens on an ephemeral port with a 1024-byte body cap and a 4096-byte header cap.
// Run executes on thread_ while the test talks to it through real sockets.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.Use(Recoverer());
    mux_.NotFound(NotFound);
    // The handler runs on the server's thread and the test reads the flag afterwards, so it is
    // stored in an atomic.
    mux_.Post("/echo", [this](ResponseWriter& w, Request& r) {
      last_too_large_ = r.body_too_large;
      ResponseJSON(w, 200, r.body);
    });
    // Each /block request parks in its handler until Release sets released_. TearDown releases
    // before Stop so parked handlers are freed before the server is stopped and joined.
    mux_.Post("/block", [this](ResponseWriter& w, Request&) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      ResponseJSON(w, 200, {});
    });
    ServerOptions opts;
    opts.max_body_bytes = 1024;
    opts.max_header_bytes = 4096;
    server_ = std::make_unique<HttpServer>(mux_, opts);
    // Listen returns "" on success and error text otherwise.
    ASSERT_EQ(server_->Listen(0), "");
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    Release();
    server_->Stop();
    thread_.join();
    server_.reset();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Mux mux_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> last_too_large_{false};
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c(server_->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  std::string r1 = c.ReadResponse();
  EXPECT_NE(r1.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(r1.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(r1.find(R"({"data":"hi"})"), std::string::npos);
  // Two requests go out in one send. The FOO request must get a 405 with Content-Length 0 and no
  // Content-Type, then the GET a 404, in that order on the same connection.
  c.Send("FOO /anything HTTP/1.1\r\nHost: x\r\n\r\nGET /enqueue HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r2 = c.ReadResponse();
  EXPECT_NE(r2.find("HTTP/1.1 405"), std::string::npos);
  EXPECT_EQ(r2.find("Content-Type"), std::string::npos);
  EXPECT_NE(r2.find("Content-Length: 0"), std::string::npos);
  std::string r3 = c.ReadResponse();
  EXPECT_NE(r3.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(r3.find(R"({"data":"Not Found"})"), std::string::npos);
}

TEST_F(ServerTest, BadInputGetsAClearErrorAndTheServerGoesOn) {
  // Each input must get the listed status first, then have its connection closed. The first string
  // gets an explicit length of 16 because it contains a zero byte that would otherwise end it. The
  // 8000-byte header exceeds the 4096-byte cap, giving 431.
  const std::pair<std::string, const char*> cases[] = {
      {std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16), "HTTP/1.1 400"},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& [request, want] : cases) {
    Client c(server_->port());
    c.Send(request);
    std::string r = c.ReadResponse();
    // rfind(want, 0) == 0 checks that the response starts with the expected status line.
    EXPECT_EQ(r.rfind(want, 0), 0u) << r;
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // A fresh connection after all the bad inputs proves the server still serves normally.
  Client after(server_->port());
  after.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(after.ReadResponse().find("HTTP/1.1 404"), std::string::npos);
}

// 5000 bytes exceed the 1024-byte cap, yet the handler still runs and answers 200. It sees
// body_too_large set, and the reply must carry Connection: close.
TEST_F(ServerTest, BodyBeyondTheCapIsFlaggedAndTheConnectionClosed) {
  Client c(server_->port());
  std::string body(5000, 'x');
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + body);
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_TRUE(last_too_large_.load());
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
}

// The server must send the interim reply before the body arrives. Only after the client then sends
// "abc" is the final response expected.
TEST_F(ServerTest, ExpectContinueGetsAnInterimReply) {
  Client c(server_->port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_NE(c.ReadResponse().find(R"({"data":"abc"})"), std::string::npos);
}

// Four connections hold handlers parked in /block. The fifth request must still get its 404 before
// Release, so the test passes only if blocked handlers do not hold up other connections.
TEST_F(ServerTest, BlockedHandlersDoNotStallOtherRequests) {
  std::vector<std::unique_ptr<Client>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::make_unique<Client>(server_->port()));
    blocked.back()->Send("POST /block HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  }
  Client quick(server_->port());
  quick.Send("POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(quick.ReadResponse().find("HTTP/1.1 404"), std::string::npos);
  Release();
  for (auto& c : blocked) EXPECT_NE(c->ReadResponse().find("HTTP/1.1 200"), std::string::npos);
}

// 70000 is outside the 16-bit port range, so Listen fails before binding. The second server's bind
// to a's live port must fail. Only the message prefix is checked because the rest is the system's
// error text.
TEST(ServerListen, InvalidPortAndPortInUse) {
  Mux mux;
  HttpServer a(mux, {});
  EXPECT_EQ(a.Listen(70000), "listen tcp: address 70000: invalid port");
  ASSERT_EQ(a.Listen(0), "");
  HttpServer b(mux, {});
  std::string err = b.Listen(a.port());
  EXPECT_EQ(err.rfind("listen tcp :" + std::to_string(a.port()) + ": bind: ", 0), 0u) << err;
}

}  // namespace
}  // namespace vk::app
