// The reconnection schedule from a table of histories: each step is a setback
// at a time (ms after the start) and the wait it must be followed by. The
// default timings: retry 5 s before the first connection, waits from 1 s to
// 60 s, losses within 6 s (+ the last wait) and failures within 60 s (+ the
// last wait) count as repeated.
#include "mqtt/client/reconnect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vdpc::mqtt::client {
namespace {

struct Step {
  Setback what;
  int64_t atMs;
  int64_t wantMs;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  double draw = 1;  // the random source's value at every step: 1 gives the undrawn wait
};

constexpr Setback kFirst = Setback::FailureBeforeFirstConnection;
constexpr Setback kFail = Setback::Failure;
constexpr Setback kLoss = Setback::Loss;

TEST(ReconnectSchedule, WaitsFollowTheHistory) {
  const Case cases[] = {
      {"before the first connection a fixed pause, and no history kept",
       {{kFirst, 0, 5000}, {kFirst, 5000, 5000}, {kFirst, 10000, 5000}, {kFail, 15000, 1000}}},
      {"isolated losses reconnect at once", {{kLoss, 0, 0}, {kLoss, 10000, 0}, {kLoss, 60000, 0}}},
      {"repeated losses wait from 1 s, doubling, up to 60 s",
       {{kLoss, 0, 0},
        {kLoss, 1000, 1000},
        {kLoss, 3000, 2000},
        {kLoss, 6000, 4000},
        {kLoss, 11000, 8000},
        {kLoss, 20000, 16000},
        {kLoss, 37000, 32000},
        {kLoss, 70000, 60000},
        {kLoss, 131000, 60000}}},
      {"a loss at the window's edge repeats, one just after it starts over",
       {{kLoss, 0, 0}, {kLoss, 1000, 1000}, {kLoss, 8000, 2000}, {kLoss, 16001, 0}}},
      {"failures wait from 1 s, doubling, up to 60 s",
       {{kFail, 0, 1000},
        {kFail, 1000, 2000},
        {kFail, 3000, 4000},
        {kFail, 7000, 8000},
        {kFail, 15000, 16000},
        {kFail, 31000, 32000},
        {kFail, 63000, 60000},
        {kFail, 123000, 60000}}},
      {"a failure long after the last starts again at 1 s",
       {{kFail, 0, 1000}, {kFail, 1000, 2000}, {kFail, 63000, 4000}, {kFail, 127001, 1000}}},
      {"losses and failures keep separate histories",
       {{kLoss, 0, 0},
        {kFail, 100, 1000},
        {kLoss, 1000, 1000},
        {kFail, 2000, 2000},
        {kLoss, 2500, 2000}}},
      {"the lowest draw halves each wait after a connection, not the first retry, and the "
       "doubling goes on from the undrawn wait",
       {{kFirst, 0, 5000},
        {kFail, 5000, 500},
        {kFail, 6000, 1000},
        {kFail, 8000, 2000},
        {kLoss, 10000, 0},
        {kLoss, 11000, 500},
        {kLoss, 13000, 1000},
        {kFail, 200000, 500}},
       0},
      {"a middle draw falls between",
       {{kFail, 0, 750},
        {kFail, 1000, 1500},
        {kFail, 3000, 3000},
        {kFail, 63000, 6000},
        {kLoss, 70000, 0},
        {kLoss, 71000, 750}},
       0.5},
  };
  const Timings t;
  for (const Case& c : cases) {
    ReconnectHistory h;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto next = nextAttempt(h, s.what, start + std::chrono::milliseconds(s.atMs), t, c.draw);
      EXPECT_EQ(next.wait.count(), s.wantMs) << c.name << ", step " << i;
      h = next.history;
    }
  }
}

}  // namespace
}  // namespace vdpc::mqtt::client
