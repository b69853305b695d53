#include "mqtt/client/lifecycle.h"

namespace vdpc::mqtt::client {

ConnState Lifecycle::current() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool Lifecycle::moveTo(ConnState to) {
  std::lock_guard lk(mu_);
  return moveLocked(to);
}

bool Lifecycle::moveLocked(ConnState to) {
  if (!canMove(state_, to)) return false;
  state_ = to;
  cv_.notify_all();
  return true;
}

void Lifecycle::waitClosed(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return state_ == ConnState::Closed; });
}

std::optional<support::Error> Lifecycle::refusalLocked() const {
  if (state_ == ConnState::New) return std::nullopt;
  return support::Error(connectToken_ ? "connect called twice" : "client disconnected");
}

std::optional<support::Error> Lifecycle::connectRefusal() const {
  std::lock_guard lk(mu_);
  return refusalLocked();
}

std::optional<support::Error> Lifecycle::startConnecting(std::shared_ptr<Token::State> token) {
  std::lock_guard lk(mu_);
  if (auto no = refusalLocked()) return no;
  connectToken_ = std::move(token);
  moveLocked(ConnState::Connecting);
  return std::nullopt;
}

std::shared_ptr<Token::State> Lifecycle::connectToken() const {
  std::lock_guard lk(mu_);
  return connectToken_;
}

bool Lifecycle::startDisconnecting() {
  std::lock_guard lk(mu_);
  if (state_ == ConnState::New) {
    moveLocked(ConnState::Closed);  // never connected: nothing to stop
    return false;
  }
  return moveLocked(ConnState::Disconnecting);  // false: already stopping
}

}  // namespace vdpc::mqtt::client
