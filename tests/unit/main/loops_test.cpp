// The daemon's periodic loops with a recording API client.
#include "main/loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "log_capture.h"

namespace vdpc::daemon {
namespace {

using namespace std::chrono_literals;
using support::Clock;

class FakeClient : public api::Client {
 public:
  support::Status Beat(const support::Context&) override {
    std::lock_guard lk(mu);
    beats.push_back(Clock::now());
    if (failBeat) return support::fail("beat refused");
    return {};
  }
  support::Status Inventory(const support::Context& ctx, const inventory::Snapshot& s) override {
    std::lock_guard lk(mu);
    posted.push_back(s);
    if (failPost) return support::fail("post refused");
    // The real client abandons a request whose context has ended.
    if (ctx.done()) return support::fail(ctx.err());
    return {};
  }
  support::Status AckCommand(const support::Context&, const std::string&, const std::string&,
                             const std::optional<api::ResultMap>&, const std::string&) override {
    return {};
  }
  size_t beatCount() {
    std::lock_guard lk(mu);
    return beats.size();
  }
  size_t postCount() {
    std::lock_guard lk(mu);
    return posted.size();
  }

  std::mutex mu;
  std::vector<Clock::time_point> beats;
  std::vector<inventory::Snapshot> posted;
  bool failBeat = false;
  bool failPost = false;
};

bool eventually(const std::function<bool()>& pred, Clock::duration timeout = 5s) {
  auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HeartbeatLoop, BeatsAtOnceThenOnThePeriodAndWarnsOnFailure) {
  FakeClient api;
  api.failBeat = true;
  testlib::LogCapture log;
  config::File cfg;
  cfg.HeartbeatS = 1;
  auto ctx = support::withCancel(support::background());
  auto t0 = Clock::now();
  std::thread loop([&] { heartbeatLoop(cfg, api, *ctx, log.logger); });
  ASSERT_TRUE(eventually([&] { return api.beatCount() >= 2; }));
  ctx.cancel();
  loop.join();

  EXPECT_LT(api.beats[0] - t0, 500ms) << "the first heartbeat does not wait a period";
  EXPECT_GE(api.beats[1] - t0, 1s);
  EXPECT_EQ(log.count({"\"level\":\"WARN\"", "\"msg\":\"heartbeat initial\"",
                       "\"err\":\"beat refused\""}),
            1);
  EXPECT_GE(log.count({"\"msg\":\"heartbeat\",\"err\":\"beat refused\""}), 1);
}

// A collection slower than the request's deadline, as on a PC where
// PowerShell starts slowly: the deadline starts when it is done.
CollectFn slowCollect(std::atomic<bool>& sawFlag, std::atomic<int>& calls) {
  return [&](const support::Context&, bool full) {
    sawFlag = full;
    ++calls;
    std::this_thread::sleep_for(120ms);
    inventory::Snapshot s;
    s.PackageCount = 7;
    s.DistroName = "Microsoft Windows 11 Pro";
    return support::Result<inventory::Snapshot>(s);
  };
}

TEST(InventoryLoop, FirstPassAfterTheDelayAndASlowCollectionStillPosts) {
  FakeClient api;
  testlib::LogCapture log;
  config::File cfg;
  cfg.InventoryS = 3600;
  auto ctx = support::withCancel(support::background());
  std::atomic<int> collections{0};
  std::atomic<bool> sawFlag{true};
  auto t0 = Clock::now();
  std::thread loop([&] {
    inventoryLoop(cfg, api, *ctx, log.logger, slowCollect(sawFlag, collections),
                  {.firstDelay = 200ms, .passTimeout = 50ms});
  });
  ASSERT_TRUE(eventually([&] { return api.postCount() == 1; }));
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_FALSE(sawFlag) << "the periodic pass collects with the flag false";
  ASSERT_TRUE(eventually([&] {
    return log.count({"\"level\":\"DEBUG\"", "\"msg\":\"collection\"",
                      "\"what\":\"inventory\",\"ms\":"}) == 1;
  }));
  ctx.cancel();
  loop.join();
  EXPECT_EQ(collections, 1);
  EXPECT_EQ(log.count({"\"msg\":\"inventory POST\""}), 0);

  // A refused post is logged, and the loop goes on to the next tick.
  FakeClient refusing;
  refusing.failPost = true;
  testlib::LogCapture log2;
  auto ctx2 = support::withCancel(support::background());
  std::thread loop2([&] {
    inventoryLoop(cfg, refusing, *ctx2, log2.logger, slowCollect(sawFlag, collections),
                  {.firstDelay = 0ms});
  });
  ASSERT_TRUE(eventually([&] {
    return log2.count({"\"level\":\"WARN\"", "\"msg\":\"inventory POST\"",
                       "\"err\":\"post refused\""}) == 1;
  }));
  ctx2.cancel();
  loop2.join();
}

TEST(InventoryOnce, ASlowCollectionStillPostsAndFailuresExit1) {
  std::atomic<int> calls{0};
  std::atomic<bool> sawFlag{false};
  {
    FakeClient api;
    testlib::LogCapture log;
    EXPECT_EQ(inventoryOnce(api, log.logger, slowCollect(sawFlag, calls), 50ms), 0);
    EXPECT_TRUE(sawFlag) << "the subcommand collects with the flag true";
    EXPECT_EQ(api.postCount(), 1u);
    EXPECT_EQ(
        log.count({"\"level\":\"DEBUG\"", "\"msg\":\"collection\"", "\"what\":\"inventory\""}), 1);
    EXPECT_EQ(log.count({"\"level\":\"INFO\"",
                         "\"msg\":\"inventory posted\",\"packages\":7,"
                         "\"distro\":\"Microsoft Windows 11 Pro\""}),
              1);
  }
  {
    FakeClient api;
    api.failPost = true;
    testlib::LogCapture log;
    EXPECT_EQ(inventoryOnce(api, log.logger, slowCollect(sawFlag, calls), 50ms), 1);
    EXPECT_EQ(log.count({"\"level\":\"ERROR\"", "\"msg\":\"post\",\"err\":\"post refused\""}), 1);
  }
  {
    FakeClient api;
    testlib::LogCapture log;
    CollectFn failing = [](const support::Context&, bool) {
      return support::Result<inventory::Snapshot>(support::fail("no facts"));
    };
    EXPECT_EQ(inventoryOnce(api, log.logger, failing, 50ms), 1);
    EXPECT_EQ(api.postCount(), 0u);
    EXPECT_EQ(log.count({"\"level\":\"ERROR\"", "\"msg\":\"collect\",\"err\":\"no facts\""}), 1);
  }
}

TEST(InventoryLoop, ACollectionFailurePostsNothing) {
  FakeClient api;
  testlib::LogCapture log;
  config::File cfg;
  cfg.InventoryS = 3600;
  auto ctx = support::withCancel(support::background());
  CollectFn failing = [](const support::Context&, bool) {
    return support::Result<inventory::Snapshot>(support::fail("no facts"));
  };
  std::thread loop(
      [&] { inventoryLoop(cfg, api, *ctx, log.logger, failing, {.firstDelay = 0ms}); });
  ASSERT_TRUE(eventually([&] {
    return log.count({"\"level\":\"WARN\"", "\"msg\":\"inventory collect\"",
                      "\"err\":\"no facts\""}) == 1;
  }));
  ctx.cancel();
  loop.join();
  EXPECT_EQ(api.postCount(), 0u);
}

TEST(InventoryRefreshHook, CollectsWithTheFlagTrueAndPostsWithTheCommandsContext) {
  FakeClient api;
  bool flag = false;
  auto hook = inventoryRefreshHook(api, [&](const support::Context&, bool full) {
    flag = full;
    return support::Result<inventory::Snapshot>(inventory::Snapshot{});
  });
  auto ctx = support::withTimeout(support::background(), 300s);
  ASSERT_TRUE(hook(*ctx));
  EXPECT_TRUE(flag);
  EXPECT_EQ(api.postCount(), 1u);

  auto failing = inventoryRefreshHook(api, [](const support::Context&, bool) {
    return support::Result<inventory::Snapshot>(support::fail("collect broke"));
  });
  auto st = failing(*ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "collect broke") << "returned unchanged";
  EXPECT_EQ(api.postCount(), 1u);
}

TEST(PeriodOf, PeriodsBeyondNanosecondRangeNeverTick) {
  EXPECT_EQ(periodOf(60), std::chrono::seconds(60));
  EXPECT_EQ(periodOf(9223372036), std::chrono::seconds(9223372036));
  EXPECT_EQ(periodOf(9223372037), Clock::duration::max());
}

}  // namespace
}  // namespace vdpc::daemon
