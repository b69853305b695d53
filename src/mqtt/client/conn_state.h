// The life of the client's connection to its broker, as one state and the
// moves allowed between states.
//
//   New ──connect()──▶ Connecting ──CONNACK──▶ Connected ◀──CONNACK── Reconnecting
//    │                     │                      │   └────loss────▶      │
//    │                     └──────────────────────┴─── disconnect() ──────┤
//    │                                                                    ▼
//    └──────────────── disconnect() ─────────────▶ Closed ◀──────── Disconnecting
//
// Connecting retries at a fixed pace until the first CONNACK; Reconnecting
// waits by the reconnection schedule (reconnect.h). Closed is final.
#pragma once

namespace vdpc::mqtt::client {

enum class ConnState { New, Connecting, Connected, Reconnecting, Disconnecting, Closed };

constexpr bool canMove(ConnState from, ConnState to) {
  using S = ConnState;
  switch (from) {
    case S::New:
      return to == S::Connecting || to == S::Closed;
    case S::Connecting:
    case S::Reconnecting:
      return to == S::Connected || to == S::Disconnecting;
    case S::Connected:
      return to == S::Reconnecting || to == S::Disconnecting;
    case S::Disconnecting:
      return to == S::Closed;
    case S::Closed:
      return false;
  }
  return false;
}

// Disconnecting or Closed: no new attempt, subscription or acknowledgement.
constexpr bool isStopping(ConnState s) {
  return s == ConnState::Disconnecting || s == ConnState::Closed;
}

}  // namespace vdpc::mqtt::client
