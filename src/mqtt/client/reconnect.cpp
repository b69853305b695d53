#include "mqtt/client/reconnect.h"

#include <algorithm>

namespace vdpc::mqtt::client {

NextAttempt nextAttempt(const ReconnectHistory& history, Setback what, ReconnectHistory::Time at,
                        const Timings& t) {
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
      return {h, h.failureWait};
    case Setback::Loss:
      if (h.lastLoss && at - *h.lastLoss <= t.lossWindow + h.lossWait) {
        h.lossWait = h.lossWait == std::chrono::milliseconds::zero()
                         ? t.reconnectInitial
                         : std::min(h.lossWait * 2, t.reconnectMax);
      } else {
        h.lossWait = std::chrono::milliseconds::zero();
      }
      h.lastLoss = at;
      return {h, h.lossWait};
  }
  return {h, t.connectRetry};
}

}  // namespace vdpc::mqtt::client
