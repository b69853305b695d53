#include "mqtt/client/engine.h"

namespace vdpc::mqtt::client {

void Token::State::complete(std::optional<support::Error> e) {
  std::lock_guard lk(mu);
  if (done) return;
  done = true;
  err = std::move(e);
  cv.notify_all();
}

bool Token::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done; });
}

void Token::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
}

bool Token::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

support::Status Token::status() const {
  std::lock_guard lk(s_->mu);
  if (s_->err) return std::unexpected(*s_->err);
  return {};
}

}  // namespace vdpc::mqtt::client
