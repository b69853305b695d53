#include "http/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

namespace vdpc::http {
namespace {

using namespace std::chrono_literals;

support::Result<TunnelSocket> runToEnd(Tunnel& t) {
  for (int i = 0; i < 2000; ++i) {
    if (auto r = t.step()) return *r;
    std::this_thread::sleep_for(5ms);
  }
  return support::fail("tunnel did not end");
}

// Errors name the proxy by host and port, never by its credentials.
TEST(Tunnel, ErrorsNameTheProxyWithoutItsCredentials) {
  auto https = Tunnel::start("https://u:secret-1@proxy.invalid:3128", "broker", "8883", 2s);
  ASSERT_FALSE(https.has_value());
  EXPECT_EQ(https.error().text(),
            "proxy proxy.invalid:3128: scheme \"https\" cannot carry the broker connection; use "
            "an http:// proxy");

  // Port 1 on loopback: nothing listens there.
  auto t = Tunnel::start("http://u:secret-2@127.0.0.1:1", "broker", "8883", 2s);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  auto r = runToEnd(**t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("proxy 127.0.0.1:1: ", 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos) << r.error().text();
  EXPECT_FALSE((*t)->step()->has_value());  // ended: asked again, it stays an error
}

}  // namespace
}  // namespace vdpc::http
