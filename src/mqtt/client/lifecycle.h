// The part of the engine that every thread shares: the connection's state
// (conn_state.h) and connect()'s token, behind one lock that only these calls
// take. None of them takes another lock or runs outside code while holding it,
// and a token they hand out is completed by the caller after they return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "mqtt/client/client.h"
#include "mqtt/client/conn_state.h"
#include "support/error.h"

namespace vdpc::mqtt::client {

class Lifecycle {
 public:
  ConnState current() const;
  bool stopping() const { return isStopping(current()); }
  // Moves when conn_state.h allows it; false (and no change) otherwise.
  bool moveTo(ConnState to);
  // Waits at most d for Closed.
  void waitClosed(std::chrono::milliseconds d);

  // Why connect() cannot start now; nullopt when it can.
  std::optional<support::Error> connectRefusal() const;
  // New to Connecting, keeping connect()'s token; the refusal when another
  // call came first.
  std::optional<support::Error> startConnecting(std::shared_ptr<Token::State> token);
  // Empty until connect() started.
  std::shared_ptr<Token::State> connectToken() const;
  // disconnect(): New goes straight to Closed, a started client to
  // Disconnecting. True when this call began the stop, which the caller runs.
  bool startDisconnecting();

 private:
  std::optional<support::Error> refusalLocked() const;
  bool moveLocked(ConnState to);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  ConnState state_ = ConnState::New;
  std::shared_ptr<Token::State> connectToken_;
};

}  // namespace vdpc::mqtt::client
