/*
 * Tests the middleware helpers one at a time, without a mux: duration text, request id assignment,
 * client address resolution from proxy headers, the access log line in plain and ANSI-coloured
 * form, and the JSON response envelope. Each middleware wraps a small handler through Chain. That
 * handler records the request as the middleware left it, so the effect shows on the recorded
 * fields.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "app/middleware.h"
#include "app/response.h"

namespace vk::app {
namespace {

using std::chrono::nanoseconds;

// Units step by 1000 up to seconds, and fractional trailing zeros are dropped, so 1500000 ns
// prints as 1.5ms. From one minute up, every smaller unit is written, so 3600000000000 prints as
// 1h0m0s. Negative values keep the sign, and zero is "0s" rather than "0ns".
TEST(FormatDuration, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {512300, "512.3\xC2\xB5s"},
      {1234, "1.234\xC2\xB5s"},
      {1234567, "1.234567ms"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {2100000000, "2.1s"},
      {1000000001, "1.000000001s"},
      {90000000000, "1m30s"},
      {3605000000000, "1h0m5s"},
      {3600000000000, "1h0m0s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(ns)), text) << ns;
  }
}

// Applies one middleware to one handler, giving the handler the chain would call.
HandlerFunc Chain(Middleware mw, HandlerFunc h) {
  return mw(std::move(h));
}

// An empty X-Request-Id counts as absent and gets a generated id. Generated ids are
// RequestIDPrefix(), a dash and a counter of at least six digits that rises by one per generated
// id, as the two back-to-back requests show.
TEST(RequestID, HeaderWinsElseGeneratedSequentialIds) {
  std::string seen;
  auto h = Chain(RequestID(), [&](ResponseWriter&, Request& r) { seen = r.request_id; });
  ResponseWriter w;
  Request given;
  given.headers.Add("X-Request-Id", "abc");
  h(w, given);
  EXPECT_EQ(seen, "abc");

  Request empty_header;
  empty_header.headers.Add("X-Request-Id", "");
  h(w, empty_header);
  std::string first = seen;
  Request none;
  h(w, none);
  std::string second = seen;

  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"((.+/[A-Za-z0-9]{10})-(\d{6,}))"))) << first;
  EXPECT_EQ(m[1].str(), RequestIDPrefix());
  uint64_t n1 = std::stoull(m[2].str());
  ASSERT_TRUE(std::regex_match(second, m, std::regex(R"((.+/[A-Za-z0-9]{10})-(\d{6,}))")));
  EXPECT_EQ(std::stoull(m[2].str()), n1 + 1);
}

// The counter carries over between tests, so the first-id check runs in a child process where no
// id has been generated yet. The child prints the id for the stderr matcher and exits with 3 on a
// mismatch.
TEST(RequestID, FirstGeneratedIdOfAProcessEndsWith000001) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test in a fresh process
  EXPECT_EXIT(
      {
        std::string seen;
        auto h = Chain(RequestID(), [&](ResponseWriter&, Request& r) { seen = r.request_id; });
        ResponseWriter w;
        Request r;
        h(w, r);
        std::fprintf(stderr, "%s\n", seen.c_str());
        std::exit(seen.ends_with("-000001") ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "-000001");
}

// Without headers, remote_addr is kept with its port. True-Client-IP wins over X-Real-IP, which
// wins over X-Forwarded-For. An empty value is skipped, and header names match in any case.
// X-Forwarded-For is cut only at ", ", so a list joined by a bare comma stays whole.
TEST(RealIP, HeaderPrecedenceAndForwardedFor) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  };
  const Case cases[] = {
      {{}, "192.0.2.9:4000"},
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
      {{{"X-Forwarded-For", "10.0.0.1,10.0.0.2"}}, "10.0.0.1,10.0.0.2"},
      {{{"X-Real-IP", "10.1.1.1"}, {"X-Forwarded-For", "10.0.0.1"}}, "10.1.1.1"},
      {{{"X-Real-IP", "10.1.1.1"}, {"True-Client-IP", "10.2.2.2"}}, "10.2.2.2"},
      {{{"True-Client-IP", ""}, {"x-real-ip", "10.1.1.1"}}, "10.1.1.1"},
  };
  for (const auto& c : cases) {
    std::string seen;
    auto h = Chain(RealIP(), [&](ResponseWriter&, Request& r) { seen = r.remote_addr; });
    Request r;
    r.remote_addr = "192.0.2.9:4000";
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    ResponseWriter w;
    h(w, r);
    EXPECT_EQ(seen, c.want);
  }
}

Request SampleRequest() {
  Request r;
  r.method = "POST";
  r.target = "/enqueue/archive?x=1";
  r.host = "svc:8080";
  r.remote_addr = "10.0.0.1";
  r.request_id = "abc";
  return r;
}

// The request id is in brackets and left out when empty. The scheme is https only when tls is set.
// 20B is the length of {"data":"Not Found"}. A writer with only a status set counts 0B.
TEST(AccessLine, PlainForm) {
  ResponseWriter w;
  ResponseJSON(w, 404, "Not Found");
  EXPECT_EQ(AccessLine(SampleRequest(), w, std::chrono::microseconds(1500), false),
            "[abc] \"POST http://svc:8080/enqueue/archive?x=1 HTTP/1.1\" from 10.0.0.1 - 404 "
            "20B in 1.5ms");
  Request no_id = SampleRequest();
  no_id.request_id.clear();
  no_id.tls = true;
  ResponseWriter empty;
  empty.WriteHeader(405);
  EXPECT_EQ(
      AccessLine(no_id, empty, std::chrono::nanoseconds(850), false),
      "\"POST https://svc:8080/enqueue/archive?x=1 HTTP/1.1\" from 10.0.0.1 - 405 0B in 850ns");
}

// Each field has its own colour. Status colour goes by class: blue for 1xx, green for 2xx, cyan
// for 3xx, yellow for 4xx, red for 5xx. A 6s duration is red while 1s is yellow.
TEST(AccessLine, ColouredForm) {
  ResponseWriter w;
  w.WriteHeader(200);
  std::string line = AccessLine(SampleRequest(), w, std::chrono::seconds(6), true);
  EXPECT_EQ(line,
            "\033[33m[abc] \033[0m\033[36m\"\033[0m\033[35;1mPOST \033[0m"
            "\033[36mhttp://svc:8080/enqueue/archive?x=1 HTTP/1.1\" \033[0m"
            "from 10.0.0.1 - \033[32;1m200\033[0m\033[34;1m 0B\033[0m in \033[31m6s\033[0m");
  struct StatusColour {
    int status;
    const char* code;
  };
  for (auto [status, code] :
       {StatusColour{101, "34;1"}, {302, "36;1"}, {404, "33;1"}, {500, "31;1"}}) {
    ResponseWriter s;
    s.WriteHeader(status);
    std::string l = AccessLine(SampleRequest(), s, std::chrono::seconds(1), true);
    EXPECT_NE(l.find(std::string("\033[") + code + "m" + std::to_string(status)), std::string::npos)
        << status;
    EXPECT_NE(l.find("in \033[33m1s"), std::string::npos);
  }
}

// Closing the write end before the read lets the read return what the logger wrote. The line must
// start with a date and time and end with a newline.
TEST(AccessLog, WritesOneTimestampedLinePerRequest) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  log::StdLogger out(fds[1]);
  auto h = Chain(AccessLog(out, false), [](ResponseWriter& w, Request& req) { NotFound(w, req); });
  Request r = SampleRequest();
  ResponseWriter w;
  h(w, r);
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, static_cast<size_t>(n));
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[abc\] "POST .* - 404 20B in \S+\n)")))
      << line;
}

TEST(ResponseJSON, EnvelopeAndEscaping) {
  ResponseWriter w;
  w.headers().Add("Content-Type", "text/plain");
  ResponseJSON(w, 500, "a<b>&\xE2\x80\xA8\xff\"\n");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"data\":\"a\\u003cb\\u003e\\u0026\\u2028\xEF\xBF\xBD\\\"\\n\"}");
  int content_types = 0;
  for (const auto& [k, v] : w.headers().items()) content_types += k == "Content-Type";
  EXPECT_EQ(content_types, 2);  // added, not replaced

  ResponseWriter empty;
  ResponseJSON(empty, 200, std::nullopt);
  EXPECT_EQ(empty.body(), R"({"data":{}})");
}

}  // namespace
}  // namespace vk::app
