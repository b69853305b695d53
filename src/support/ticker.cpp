#include "support/ticker.h"

#include <limits>

namespace vdpc::support {

Ticker::Ticker(Clock::duration period, Clock::time_point start) : period_(period), start_(start) {
  using Rep = Clock::duration::rep;
  if (period_ <= Clock::duration::zero()) period_ = Clock::duration(1);
  // The first tick must be representable; beyond that nothing will ever tick.
  never_ = period_.count() > std::numeric_limits<Rep>::max() - start_.time_since_epoch().count();
}

Clock::time_point Ticker::tickTime(int64_t k) const {
  using Rep = Clock::duration::rep;
  const Rep limit = std::numeric_limits<Rep>::max() - start_.time_since_epoch().count();
  if (k > limit / period_.count()) return Clock::time_point::max();
  return start_ + period_ * k;
}

bool Ticker::wait(const Context& ctx) {
  if (ctx.done()) return false;
  if (never_) {
    ctx.wait();
    return false;
  }
  const auto now = Clock::now();
  const int64_t due = (now - start_) / period_;  // ticks that have fallen by now
  if (due > taken_) {
    taken_ = due;  // the held one; the others were dropped
    return true;
  }
  const auto next = tickTime(taken_ + 1);
  if (next == Clock::time_point::max()) {
    ctx.wait();
    return false;
  }
  if (ctx.waitUntil(next)) return false;
  taken_ = std::max<int64_t>(taken_ + 1, (Clock::now() - start_) / period_);
  return true;
}

}  // namespace vdpc::support
