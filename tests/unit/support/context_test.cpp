/*
 * Checks how contexts end, by deadline or by cancel, and who notices. Contexts are derived from
 * background() through withTimeout or withCancel; the returned handle is dereferenced for state,
 * waits and callbacks, while cancel() is called on the handle itself. An end travels from parent
 * to descendants, not upward, and err() then tells a passed deadline from a cancel. Waits asked
 * for 60s or bounded by an hour must return within kNoHang, which shows that the context ended
 * them.
 */
#include "support/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vdpc::support {
namespace {

using namespace std::chrono_literals;

// Generous bounds: they prove that nothing hangs, not how fast it is.
constexpr auto kNoHang = 5s;

TEST(Context, BackgroundNeverEnds) {
  EXPECT_FALSE(background().done());
  EXPECT_EQ(background().err().text(), "");
  EXPECT_FALSE(background().deadline());
  EXPECT_FALSE(background().waitFor(10ms));
}

TEST(Context, TimeoutEndsWaitsAndRunsCallbacks) {
  auto ctx = withTimeout(background(), 50ms);
  ASSERT_TRUE(ctx->deadline());
  EXPECT_FALSE(ctx->done());
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  auto reg = ctx->onDone([&] {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  });
  // Nobody polls the context: the callback must come from the deadline itself.
  {
    std::unique_lock lk(mu);
    // The predicate covers a callback that fired before this wait began; its notification alone
    // would be lost.
    ASSERT_TRUE(cv.wait_for(lk, kNoHang, [&] { return fired; }));
  }
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err().text(), kDeadlineExceeded);
  EXPECT_EQ(ctx->remaining(), Clock::duration::zero());
  auto start = Clock::now();
  EXPECT_TRUE(ctx->waitFor(60s));
  EXPECT_LT(Clock::now() - start, kNoHang);
}

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  auto parent = withCancel(background());
  auto child = withCancel(*parent);
  auto grandchild = withTimeout(*child, 1h);
  auto sibling = withCancel(*parent);

  // Cancelling the middle of the tree: the grandchild's own deadline is an hour away, so its
  // kCanceled can only have come from child.
  child.cancel();
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err().text(), kCanceled);

  parent.cancel();
  EXPECT_TRUE(sibling->done());
  EXPECT_EQ(sibling->err().text(), kCanceled);
}

TEST(Context, ChildrenInheritTheEarlierDeadline) {
  auto parent = withTimeout(background(), 50ms);
  auto child = withTimeout(*parent, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  auto start = Clock::now();
  // wait() takes no limit, so it returns only because the parent's 50ms deadline replaced the hour
  // asked for.
  child->wait();
  EXPECT_LT(Clock::now() - start, kNoHang);
  EXPECT_EQ(child->err().text(), kDeadlineExceeded);

  auto shorter = withTimeout(background(), 1h);
  auto inner = withTimeout(*shorter, 10ms);
  EXPECT_LT(*inner->deadline(), *shorter->deadline());
}

TEST(Context, WaitsWakeAtOnceOnCancel) {
  auto ctx = withCancel(background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx->waitFor(60s));
  EXPECT_LT(Clock::now() - start, kNoHang);
  canceller.join();

  auto idle = withCancel(background());
  EXPECT_FALSE(idle->waitFor(20ms));  // time passed, not cancelled
}

TEST(Context, CallbacksRunOnceAndCanBeWithdrawn) {
  std::atomic<int> runs{0}, withdrawn{0};
  auto ctx = withCancel(background());
  auto reg = ctx->onDone([&] { ++runs; });
  auto gone = ctx->onDone([&] { ++withdrawn; });
  // Giving up the registration before the cancel is what withdraws the callback.
  gone.reset();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(withdrawn, 0);
  // Registering on an ended context runs the callback at once.
  auto late = ctx->onDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Context, ScopedContextCancelsWhenReleased) {
  ContextPtr kept;
  {
    auto ctx = withTimeout(background(), 1h);
    // The shared pointer outlives the handle. With an hour left on the deadline, the end seen
    // below comes from the handle's release.
    kept = ctx.ptr();
    EXPECT_FALSE(kept->done());
  }
  EXPECT_TRUE(kept->done());
  EXPECT_EQ(kept->err().text(), kCanceled);
}

TEST(Context, ConcurrentCancelAndRegistration) {
  for (int round = 0; round < 50; ++round) {
    auto ctx = withCancel(background());
    std::atomic<int> runs{0};
    // Declared outside the thread so that the registrations outlive it. Whichever thread comes
    // first, a callback runs through the cancel or at registration, so four registrations give
    // exactly 4 runs.
    std::vector<Registration> regs(4);
    std::thread a([&] {
      for (auto& r : regs) r = ctx->onDone([&] { ++runs; });
    });
    std::thread b([&] { ctx.cancel(); });
    a.join();
    b.join();
    EXPECT_EQ(runs, 4) << "round " << round;
  }
}

}  // namespace
}  // namespace vdpc::support
