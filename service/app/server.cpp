/*
 * Serves HTTP/1.1 with Boost.Beast. The acceptor loop gives each connection a Session on its own
 * strand, and the Session reads a header, sends 100 Continue when asked, reads the body, builds a
 * Request and passes it to the Mux. Requests that HasRoute accepts run on a thread pool, and the
 * others are answered inline. Every pending handler holds shared_from_this, which keeps the
 * Session alive, and a keep-alive reply loops back to ReadHeader. HttpServer owns the io_context,
 * the pool and the acceptor; Listen comes before Run, and Stop makes Run return.
 */
#include "app/server.h"

// Boost 1.74 uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "app/router.h"
#include "log/std_logger.h"

namespace vk::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The raw path of a request target: origin-form up to '?', or the path of an absolute-form
// target. Returns false when the target holds a malformed percent escape.
bool RawPath(std::string_view target, std::string* path) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  for (size_t i = 0; i < target.size(); ++i) {
    // Each '%' needs two hex digits after it: "/a%2" fails because i + 2 equals the size, while
    // "/a%2F" passes; escapes are checked but left undecoded.
    if (target[i] == '%' &&
        (i + 2 >= target.size() || !IsHex(target[i + 1]) || !IsHex(target[i + 2]))) {
      return false;
    }
  }
  *path = target.empty() ? "/" : std::string(target);
  return true;
}

std::string Address(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // An IPv4 client on the dual-stack socket appears as an IPv4-mapped IPv6 address; converting it
  // back prints plain IPv4, while real IPv6 addresses get brackets so the port suffix stays
  // unambiguous.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string ip = addr.to_string();
  if (addr.is_v6())
    ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Mux& mux, const ServerOptions& opts, asio::thread_pool& pool)
      : stream_(std::move(socket)), mux_(mux), opts_(opts), pool_(pool) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    // If remote_endpoint fails, for example on a socket already reset, the address stays empty and
    // the session still starts.
    remote_ = ec ? std::string() : Address(ep);
  }

  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    // A fresh parser is needed for each request because a Beast parser handles a single message,
    // and its limits are set before any read.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(opts_.max_header_bytes));
    parser_->body_limit(opts_.max_body_bytes);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    // A declared Content-Length beyond the cap is refused before any body byte is read.
    if (ec == http::error::body_limit)
      return OnBody(ec, 0);
    if (ec)
      return OnReadError(ec);
    const auto& head = parser_->get();
    auto expect = head[http::field::expect];
    // 100 Continue goes out only when the client asked for it and a body is still to come; a
    // failed write drops the connection.
    if (beast::iequals(expect, "100-continue") && !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code wec, size_t) {
                          if (wec)
                            return self->Drop();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, size_t) {
    // An oversized body is still answered: the request is built with body_too_large set so the
    // handler picks the reply, and keep-alive is switched off.
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large)
      return OnReadError(ec);
    BuildRequest(too_large);
    // The path is derived only after BuildRequest, because BuildRequest resets req_.
    if (!RawPath(req_.target, &req_.path))
      return SendPlain(400, "400 Bad Request");
    if (mux_.HasRoute(req_)) {
      asio::post(pool_, [self = shared_from_this()] {
        self->RunChain();
        // The reply is posted back to the stream's strand, so the socket is written only from the
        // connection's own executor.
        asio::post(self->stream_.get_executor(), [self] { self->WriteReply(); });
      });
    } else {
      RunChain();
      WriteReply();
    }
  }

  void OnReadError(beast::error_code ec) {
    // A client closing or an aborted operation ends the connection silently, since no reply can be
    // delivered.
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return Drop();
    }
    if (ec == http::error::header_limit)
      return SendPlain(431, "431 Request Header Fields Too Large");
    // Anything else the parser refused: malformed request line, header or chunk.
    SendPlain(400, "400 Bad Request");
  }

  void BuildRequest(bool too_large) {
    auto& msg = parser_->get();
    // Resetting req_ and w_ keeps nothing from the previous request on a keep-alive connection.
    req_ = Request();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    req_.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req_.host = std::string(msg[http::field::host]);
    for (const auto& f : msg)
      req_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_.body = std::move(msg.body());
    req_.body_too_large = too_large;
    req_.remote_addr = remote_;
    keep_alive_ = msg.keep_alive() && !too_large;
    version_ = msg.version();
    w_ = ResponseWriter();
  }

  void RunChain() {
    try {
      mux_.ServeHTTP(w_, req_);
    } catch (...) {
      // The recovery middleware catches handler failures; anything reaching here came from the
      // chain itself. Fail the request rather than the process.
      w_.Reset();
      w_.WriteHeader(500);
    }
  }

  void WriteReply() {
    // A handler that aborted the writer gets no reply at all, and the socket is closed.
    if (w_.aborted())
      return Drop();
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    // Status 0 means no handler called WriteHeader, so the reply is sent as 200.
    res->result(static_cast<unsigned>(w_.status() == 0 ? 200 : w_.status()));
    for (const auto& [k, v] : w_.headers().items()) res->insert(k, v);
    res->body() = w_.body();
    res->keep_alive(keep_alive_);
    // Content-Length is computed here from the full body, which is why HEAD clears the body only
    // after this call.
    res->prepare_payload();
    if (req_.method == "HEAD")
      res->body().clear();  // Content-Length stays; no body on HEAD
    Send(res);
  }

  void SendPlain(unsigned status, const char* text) {
    keep_alive_ = false;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(status);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = text;
    res->keep_alive(false);
    res->prepare_payload();
    Send(res);
  }

  void Send(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec)
                          return self->Drop();
                        if (!self->keep_alive_)
                          return self->Close();
                        self->ReadHeader();
                      });
  }

  // Ends the connection after the last reply. Bytes the client may still be sending (an
  // unread body) are drained for a short while first, so that closing does not reset the
  // connection and destroy the reply before the client has read it.
  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec)
      return Drop();
    // The two-second expiry bounds the drain: when it fires the pending read fails and Drop closes
    // the socket.
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              // Draining stops on any error, including end of stream once the
                              // client closes, or after more than 1u << 20 bytes have been
                              // discarded.
                              if (ec || self->drained_ > (1u << 20))
                                return self->Drop();
                              self->Drain();
                            });
  }

  void Drop() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Mux& mux_;
  const ServerOptions& opts_;
  asio::thread_pool& pool_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  Request req_;
  ResponseWriter w_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  size_t drained_ = 0;
};

}  // namespace

struct HttpServer::Impl {
  Impl(Mux& m, ServerOptions o)
      : mux(m), opts(o), pool(o.handler_threads ? o.handler_threads : 1), acceptor(ioc) {}

  void Accept() {
    // Each connection gets its own strand, so handlers on one stream never run concurrently even
    // with several I/O threads.
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      // operation_aborted means Stop closed the acceptor and ends the loop; any other accept error
      // is skipped and accepting continues.
      if (ec == asio::error::operation_aborted)
        return;
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(s), mux, opts, pool)->Start();
      }
      Accept();
    });
  }

  Mux& mux;
  ServerOptions opts;
  asio::io_context ioc;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
};

HttpServer::HttpServer(Mux& mux, ServerOptions options)
    : impl_(std::make_unique<Impl>(mux, options)) {}

HttpServer::~HttpServer() {
  // join waits for handlers still running on the pool before the members are destroyed.
  Stop();
  impl_->pool.join();
}

std::string HttpServer::Listen(int64_t port) {
  if (port < 0 || port > 65535) {
    return "listen tcp: address " + std::to_string(port) + ": invalid port";
  }
  auto& acc = impl_->acceptor;
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  beast::error_code ec;
  // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone where IPv6 is unavailable.
  auto proto = tcp::v6();
  acc.open(proto, ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
  } else {
    proto = tcp::v4();
    acc.open(proto, ec);
    if (ec)
      return prefix + "socket: " + ec.message();
  }
  // An error from reuse_address is overwritten by the bind call below, so it does not stop the
  // attempt.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  tcp::endpoint ep(proto, static_cast<uint16_t>(port));
  acc.bind(ep, ec);
  if (ec)
    return prefix + "bind: " + ec.message();
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return prefix + "listen: " + ec.message();
  return "";
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::Run() {
  impl_->Accept();
  // hardware_concurrency may report 0, hence the floor of one; with n threads, n - 1 are spawned
  // and the calling thread runs the n-th.
  unsigned n =
      impl_->opts.io_threads ? impl_->opts.io_threads : std::thread::hardware_concurrency();
  if (n == 0)
    n = 1;
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

void HttpServer::Stop() {
  // Closing the acceptor is posted to the io_context, and stop makes every run call return.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->ioc.stop();
}

void Mux::Serve(int64_t port) {
  log::Std().Printf("Starting Server on port: %lld", static_cast<long long>(port));
  // The server lives on this stack frame; Run returns only once the io_context stops, after which
  // Fatalf ends the process.
  HttpServer server(*this, server_options_);
  std::string err = server.Listen(port);
  if (!err.empty())
    log::Std().Fatalf("%s", err);
  server.Run();
  log::Std().Fatalf("http: Server closed");
}

}  // namespace vk::app
