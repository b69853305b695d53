// The reconnection schedule: how long the client waits before its next
// connection attempt, as a pure function of what has gone wrong so far.
//  - Before the first connection: a fixed pause after each failed attempt.
//  - After a loss: no wait for an isolated loss; a loss that follows the
//    previous one within lossWindow plus the previous wait waits
//    reconnectInitial, then twice the previous wait, at most reconnectMax.
//  - After a failed attempt: reconnectInitial, then twice the previous wait, at
//    most reconnectMax; a failure more than failureReset plus the previous wait
//    after the previous one starts again at reconnectInitial.
// Losses and failures keep separate histories, and neither is reset by a
// successful connection.
// After a connection has once been made, each wait w is drawn from [w/2, w]
// by `draw` (in [0, 1], 1 giving w): agents that lost the same broker at the
// same moment then come back spread out, and none later than without it. The
// history keeps the undrawn waits, so the doubling is unchanged.
#pragma once

#include <chrono>
#include <optional>

#include "mqtt/client/client.h"

namespace vdpc::mqtt::client {

enum class Setback { FailureBeforeFirstConnection, Failure, Loss };

struct ReconnectHistory {
  using Time = std::chrono::steady_clock::time_point;
  std::optional<Time> lastLoss, lastFailure;
  std::chrono::milliseconds lossWait{0}, failureWait{0};
};

struct NextAttempt {
  ReconnectHistory history;  // with this setback in it
  std::chrono::milliseconds wait;
};

NextAttempt nextAttempt(const ReconnectHistory& history, Setback what, ReconnectHistory::Time at,
                        const Timings& t, double draw);

}  // namespace vdpc::mqtt::client
