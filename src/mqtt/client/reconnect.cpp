#include "mqtt/client/reconnect.h"

#include <algorithm>

namespace vdpc::mqtt::client {
namespace {

std::chrono::milliseconds drawn(std::chrono::milliseconds w, double draw) {
  const int64_t half = w.count() / 2;
  const double d = std::clamp(draw, 0.0, 1.0);
  return std::chrono::milliseconds(half + static_cast<int64_t>((w.count() - half) * d));
}

}  // namespace

NextAttempt nextAttempt(const ReconnectHistory& history, Setback what, ReconnectHistory::Time at,
                        const Timings& t, double draw) {
  ReconnectHistory h = history;
  switch (what) {
    case Setback::FailureBeforeFirstConnection:
      return {h, t.connectRetry};
    case Setback::Failure:
      if (!h.lastFailure || at - *h.lastFailure > t.failureReset + h.failureWait) {
        h.failureWait = t.reconnectInitial;
      } else {
        h.failureWait = std::min(h.failureWait * 2, t.reconnectMax);
      }
      h.lastFailure = at;
      return {h, drawn(h.failureWait, draw)};
    case Setback::Loss:
      if (h.lastLoss && at - *h.lastLoss <= t.lossWindow + h.lossWait) {
        h.lossWait = h.lossWait == std::chrono::milliseconds::zero()
                         ? t.reconnectInitial
                         : std::min(h.lossWait * 2, t.reconnectMax);
      } else {
        h.lossWait = std::chrono::milliseconds::zero();
      }
      h.lastLoss = at;
      return {h, drawn(h.lossWait, draw)};
  }
  return {h, t.connectRetry};
}

}  // namespace vdpc::mqtt::client
