#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_host.h"

namespace vdpc::commands {
namespace {

using testing::envelope;
using testing::Recorder;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct DispatchTest : ::testing::Test {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Handler h = testing::fakeHandler(rec);
  void SetUp() override { h.Policy = {{"tool"}, true}; }
};

TEST_F(DispatchTest, TypesMatchOnlyByteForByte) {
  for (std::string type : {"", "LOCK", " lock", "lock ", "Script.run", "script.run ", "Reboot",
                           "WIPE", "inventory_refresh", "locate\n", "lock\t"}) {
    SCOPED_TRACE(type);
    CommandResult r = h.Dispatch(support::background(), envelope(type, "{\"command\":\"tool\"}"));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "unknown command type: " + type);
    EXPECT_EQ(r.ID, "cmd-1");
    EXPECT_EQ(r.Type, type);
    EXPECT_TRUE(r.Stdout.empty());
  }
  // Nothing happened on the host for any of them.
  EXPECT_TRUE(rec->snapshot().empty());
  EXPECT_TRUE(rec->removed.empty());
}

TEST_F(DispatchTest, LocateIsAFixedSuccess) {
  int64_t before = unixNow();
  CommandResult r = h.Dispatch(support::background(), envelope("locate"));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Stdout, "linux-dpc: locate not supported (no GPS chip)");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stderr, "");
  EXPECT_EQ(r.Error, "");
  EXPECT_GE(r.At, before);
  EXPECT_LE(r.At, unixNow());
}

TEST_F(DispatchTest, InventoryRefreshBothTypesAndAllOutcomes) {
  for (std::string type : {"inventory.refresh", "request_inventory"}) {
    SCOPED_TRACE(type);
    h.InventoryRefresh = nullptr;
    CommandResult r = h.Dispatch(support::background(), envelope(type));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "inventory refresh not wired");

    h.InventoryRefresh = [](const support::Context&) -> support::Status {
      return support::wrapped("inventory POST", support::Error("connection refused"));
    };
    r = h.Dispatch(support::background(), envelope(type));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "inventory POST: connection refused");

    const support::Context* seen = nullptr;
    h.InventoryRefresh = [&seen](const support::Context& ctx) -> support::Status {
      seen = &ctx;
      return {};
    };
    auto cmdCtx = support::withTimeout(support::background(), std::chrono::seconds(300));
    r = h.Dispatch(*cmdCtx, envelope(type));
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(seen, &*cmdCtx);  // the command's own deadline reaches the hook
  }
}

TEST_F(DispatchTest, AtIsTakenWhenDispatchBegins) {
  h.InventoryRefresh = [](const support::Context&) -> support::Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return {};
  };
  int64_t before = unixNow();
  CommandResult r = h.Dispatch(support::background(), envelope("inventory.refresh"));
  int64_t after = unixNow();
  // The action spans more than a second, so a time taken at its end would equal after.
  EXPECT_GE(r.At, before);
  EXPECT_LT(r.At, after);
}

TEST_F(DispatchTest, ExpiresIsNotLookedAt) {
  Envelope e = envelope("locate");
  e.Expires = 1;  // long past
  EXPECT_TRUE(h.Dispatch(support::background(), e).OK);
}

TEST_F(DispatchTest, AThrowingHookBecomesAFailedResult) {
  h.InventoryRefresh = [](const support::Context&) -> support::Status {
    throw std::runtime_error("boom");
  };
  CommandResult r = h.Dispatch(support::background(), envelope("request_inventory"));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "boom");
  EXPECT_EQ(r.ID, "cmd-1");
}

}  // namespace
}  // namespace vdpc::commands
