#include "support/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace vdpc::support {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, HoldsOneMissedTickAndDoesNotCatchUp) {
  // Made 350 ms ago with a 100 ms period: ticks at 100, 200 and 300 ms have
  // fallen while nobody waited.
  Ticker t(100ms, Clock::now() - 350ms);
  auto ctx = withCancel(background());

  auto t0 = Clock::now();
  EXPECT_TRUE(t.wait(*ctx));
  EXPECT_LT(Clock::now() - t0, 30ms) << "the held tick is taken at once";

  // The dropped ones are not replayed: the next tick keeps the schedule (400 ms).
  t0 = Clock::now();
  EXPECT_TRUE(t.wait(*ctx));
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 20ms);
  EXPECT_LT(waited, 2s);
}

TEST(Ticker, TicksAtMultiplesOfThePeriodAfterItsStart) {
  const auto start = Clock::now();
  Ticker t(60ms, start);
  auto ctx = withCancel(background());
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(t.wait(*ctx));
    EXPECT_GE(Clock::now() - start, 60ms * k);
  }
}

TEST(Ticker, CancellationEndsTheWait) {
  Ticker t(1h);
  auto ctx = withCancel(background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  EXPECT_FALSE(t.wait(*ctx));
  EXPECT_LT(Clock::now() - t0, 5s);
  canceller.join();
  EXPECT_FALSE(t.wait(*ctx)) << "an ended context never ticks";
}

TEST(Ticker, PeriodTooLongToCountNeverTicks) {
  Ticker t(Clock::duration::max());
  auto ctx = withTimeout(background(), 50ms);
  EXPECT_FALSE(t.wait(*ctx));
}

}  // namespace
}  // namespace vdpc::support
