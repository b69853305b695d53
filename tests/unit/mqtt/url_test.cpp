#include "mqtt/client/url.h"

#include <gtest/gtest.h>

namespace vdpc::mqtt::client {
namespace {

TEST(BrokerURL, Parses) {
  struct Case {
    std::string in, scheme, host, port, path, opaque;
  } cases[] = {
      {"tcp://broker:1883", "tcp", "broker", "1883", "", ""},
      {"MQTTS://Broker.example:8883", "mqtts", "Broker.example", "8883", "", ""},
      {"wss://h/mqtt", "wss", "h", "", "/mqtt", ""},
      {"tcp://[::1]:1883", "tcp", "::1", "1883", "", ""},
      {"unix:///run/mosq.sock", "unix", "", "", "/run/mosq.sock", ""},
      // A value without "://" whose first part is a valid scheme is opaque.
      {"broker.local:1883", "broker.local", "", "", "", "1883"},
      {"host:abc", "host", "", "", "", "abc"},
      {"broker", "", "", "", "broker", ""},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->opaque, c.opaque) << c.in;
  }
}

TEST(BrokerURL, UserInformation) {
  auto u = parseURL("tcp://device%3Ad-1:p%40ss@h:1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->username, "device:d-1");
  EXPECT_EQ(u->password, "p@ss");
  u = parseURL("tcp://only@h");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->username, "only");
  EXPECT_FALSE(u->password.has_value());
}

TEST(BrokerURL, Rejects) {
  for (const char* in :
       {"1.2.3.4:1883", "://x", "tcp://host:abc", "tcp://h\n", "tcp://[::1", "tcp://h/%zz"}) {
    EXPECT_FALSE(parseURL(in).has_value()) << in;
  }
  EXPECT_EQ(parseURL("1.2.3.4:1883").error().text(),
            "first path segment in URL cannot contain colon");
}

}  // namespace
}  // namespace vdpc::mqtt::client
