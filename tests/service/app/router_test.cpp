// The routing table as a client sees it, through the full default chain.
#include <gtest/gtest.h>

#include "app/middleware.h"
#include "app/response.h"
#include "app/router.h"

namespace vk::app {
namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The middleware is registered before any route because MiddlewareAfterRouteIsRefused shows
    // that Use after the first route throws std::logic_error.
    mux_.Use(RequestID());
    mux_.Use(RealIP());
    mux_.Use(Recoverer());
    mux_.NotFound(NotFound);
    // The archive handler sends an empty payload and the table expects it as {"data":{}}. The
    // retrieve handler's "r" comes out as {"data":"r"}.
    mux_.Post("/enqueue/archive", [](ResponseWriter& w, Request&) { ResponseJSON(w, 200, {}); });
    mux_.Post("/enqueue/retrieve", [](ResponseWriter& w, Request&) { ResponseJSON(w, 200, "r"); });
  }

  // The raw string is copied into both target and path, so nothing is split off or
  // percent-decoded. That is why "/enqueue/%61rchive" misses the route and gets 404.
  ResponseWriter Serve(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.target = path;
    r.path = path;
    ResponseWriter w;
    mux_.ServeHTTP(w, r);
    return w;
  }

  Mux mux_;
};

struct RouteCase {
  const char* method;
  const char* path;
  int status;
  const char* body;  // nullptr: empty body and no Content-Type
};

// The cases show the order of checks. An unknown method token such as FOO gets 405 even on an
// unregistered path. A known method on an unknown path (DELETE /x) gets 404 with the JSON body. A
// registered path with the wrong method gets 405 with no body and no Content-Type. Paths match
// exactly, so a trailing slash or different letter case gives 404.
TEST_F(RouterTest, RoutingTable) {
  const RouteCase cases[] = {
      {"POST", "/enqueue/archive", 200, R"({"data":{}})"},
      {"POST", "/enqueue/retrieve", 200, R"({"data":"r"})"},
      {"GET", "/enqueue/archive", 405, nullptr},
      {"PUT", "/enqueue/retrieve", 405, nullptr},
      {"HEAD", "/enqueue/archive", 405, nullptr},
      {"FOO", "/nowhere", 405, nullptr},
      {"FOO", "/enqueue/archive", 405, nullptr},
      {"post", "/enqueue/archive", 405, nullptr},  // methods are case-sensitive tokens
      {"POST", "/enqueue/archive/", 404, R"({"data":"Not Found"})"},
      {"POST", "/Enqueue/archive", 404, R"({"data":"Not Found"})"},
      {"POST", "/enqueue/%61rchive", 404, R"({"data":"Not Found"})"},
      {"GET", "/", 404, R"({"data":"Not Found"})"},
      {"DELETE", "/x", 404, R"({"data":"Not Found"})"},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace tags each failed expectation with the case's method
    // and path.
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ResponseWriter w = Serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status);
    if (c.body == nullptr) {
      EXPECT_EQ(w.body(), "");
      EXPECT_FALSE(w.headers().Has("Content-Type"));
    } else {
      EXPECT_EQ(w.body(), c.body);
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    }
  }
}

// HasRoute needs both method and path to match a registration. The registered path with GET, or
// POST on an unregistered path, is false.
TEST_F(RouterTest, HasRouteOnlyForRegisteredMethodAndPath) {
  Request r;
  r.method = "POST";
  r.path = "/enqueue/archive";
  EXPECT_TRUE(mux_.HasRoute(r));
  r.method = "GET";
  EXPECT_FALSE(mux_.HasRoute(r));
  r.method = "POST";
  r.path = "/x";
  EXPECT_FALSE(mux_.HasRoute(r));
}

TEST_F(RouterTest, MiddlewareAfterRouteIsRefused) {
  EXPECT_THROW(mux_.Use(RealIP()), std::logic_error);
}

// This test uses its own Mux with only Recoverer, so no NotFound handler or other middleware
// shapes the result. The header and partial body written before the throw must be discarded. The
// client sees a bare 500, and the exception text must appear on stderr.
TEST_F(RouterTest, FailingHandlerGets500WithEmptyBodyAndServingGoesOn) {
  Mux mux;
  mux.Use(Recoverer());
  mux.Post("/boom", [](ResponseWriter& w, Request&) {
    w.headers().Add("Content-Type", "application/json");
    w.Write("partial");
    throw std::runtime_error("handler failed");
  });
  // An AbortHandler throw is the quiet path: Recoverer must set the writer's aborted flag and log
  // nothing.
  mux.Post("/abort", [](ResponseWriter&, Request&) { throw AbortHandler{}; });
  Request r;
  r.method = "POST";
  r.path = "/boom";
  ResponseWriter w;
  // Capture surrounds only ServeHTTP, so dump holds just what the failing request logged.
  testing::internal::CaptureStderr();
  mux.ServeHTTP(w, r);
  std::string dump = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "");
  EXPECT_FALSE(w.headers().Has("Content-Type"));
  EXPECT_NE(dump.find("handler failed"), std::string::npos);

  r.path = "/abort";
  ResponseWriter aborted;
  testing::internal::CaptureStderr();
  mux.ServeHTTP(aborted, r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(aborted.aborted());
}

}  // namespace
}  // namespace vk::app
