#include "queue/broker/address.h"

#include <gtest/gtest.h>

#include "queue/broker/amqp_error.h"

namespace vk::queue {
namespace {

struct ParseCase {
  const char* address;
  const char* user;
  const char* password;
  const char* host;
  int port;
  const char* vhost;
};

TEST(AmqpAddressTest, ParsesValidAddresses) {
  const ParseCase cases[] = {
      {"amqp://guest:guest@127.0.0.1:5672", "guest", "guest", "127.0.0.1", 5672, "/"},
      {"amqp://u:p@broker", "u", "p", "broker", 5672, "/"},
      {"amqp://u:p%40ss%3Aw%2Fd@h:1", "u", "p@ss:w/d", "h", 1, "/"},
      {"amqp://us%20er:pw@h:5673/", "us er", "pw", "h", 5673, ""},
      {"amqp://u:pw@h:5672/%2f", "u", "pw", "h", 5672, "/"},
      {"amqp://u:pw@h:5672/prod", "u", "pw", "h", 5672, "prod"},
      {"amqp://u:pw@[::1]:5999", "u", "pw", "::1", 5999, "/"},
      {"amqp://u:a+b@h:5672", "u", "a+b", "h", 5672, "/"},
      {"amqp://h:5672", "", "", "h", 5672, "/"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.address);
    AmqpAddress a;
    ASSERT_EQ(ParseAmqpAddress(c.address, &a), "");
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.vhost, c.vhost);
  }
}

TEST(AmqpAddressTest, RejectsMalformedAddressesWithoutRevealingThePassword) {
  const char* bad[] = {
      "amqps://u:secret@h:5671", "http://u:secret@h",       "amqp://u:secret@:5672",
      "amqp://u:secret@h:0",     "amqp://u:secret@h:70000", "amqp://u:secret@h:56x2",
      "amqp://u:secret%zz@h",    "amqp://u:secret%4@h",     "amqp://u:secret@[::1",
      "amqp://u:secret@h/%g0",
  };
  for (const char* address : bad) {
    SCOPED_TRACE(address);
    AmqpAddress a;
    std::string err = ParseAmqpAddress(address, &a);
    EXPECT_NE(err, "");
    EXPECT_EQ(err.find("secret"), std::string::npos);
  }
}

TEST(AmqpAddressTest, FormatsWithAndWithoutDefaults) {
  EXPECT_EQ(FormatAmqpAddress("u", "p", "h", 1), "amqp://u:p@h:1");
  EXPECT_EQ(AmqpAddressFor("", 0, "guest", "guest"), "amqp://guest:guest@127.0.0.1:5672");
  EXPECT_EQ(AmqpAddressFor("mq", 5673, "a", "b"), "amqp://a:b@mq:5673");
  AmqpAddress v6;
  ASSERT_EQ(ParseAmqpAddress("amqp://u:p@[fe80::1]:5672", &v6), "");
  EXPECT_EQ(v6.HostPort(), "[fe80::1]:5672");
}

TEST(AmqpErrorTest, TextQuotesTheReason) {
  EXPECT_EQ(ClosedError().Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_EQ((AmqpError{320, "say \"bye\"\\\n"}).Text(),
            "Exception (320) Reason: \"say \\\"bye\\\"\\\\\\n\"");
}

}  // namespace
}  // namespace vk::queue
