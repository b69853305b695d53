// A periodic timer whose ticks fall at whole multiples of the period after it
// was made. A tick that falls while nobody waits is held, one at most; further
// ones are dropped and the schedule never moves, so a slow pass is followed at
// once by the next one and missed ticks are not caught up.
#pragma once

#include <chrono>
#include <cstdint>

#include "support/context.h"

namespace vdpc::support {

class Ticker {
 public:
  // Periods too long to count in nanoseconds from now never tick.
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now());

  // Waits for the next tick. False when ctx ended first (or both were ready and
  // the end was seen first).
  bool wait(const Context& ctx);

 private:
  Clock::time_point tickTime(int64_t k) const;

  Clock::duration period_;
  Clock::time_point start_;
  int64_t taken_ = 0;  // index of the last tick handed out
  bool never_ = false;
};

}  // namespace vdpc::support
