// The network thread's state refuses every other thread, in the builds that
// check it (those without NDEBUG, and the TSan build).
#include "mqtt/client/network_only.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#if VDPC_THREAD_CHECKS

namespace vdpc::mqtt::client {
namespace {

TEST(NetworkOnlyDeathTest, OnlyTheThreadRunningTheContextMayTouchIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  boost::asio::io_context io;
  NetworkOnly<int> value(io, 1);
  int seen = 0;
  boost::asio::post(io, [&] {
    *value += 1;
    seen = *value;
  });
  io.run();
  EXPECT_EQ(seen, 2);
  EXPECT_DEATH(*value = 3, "network-thread state touched from another thread");
}

}  // namespace
}  // namespace vdpc::mqtt::client

#endif
