// The life of the client on the network thread: attempts until connected, the
// session of each connection, the waits of the reconnection schedule, and the
// stop that disconnect() asks for.
#include "mqtt/client/engine.h"

namespace vdpc::mqtt::client {

using boost::system::error_code;
using support::Error;

asio::awaitable<void> ProtocolClient::Engine::sleep(std::chrono::milliseconds d) {
  if (stopping() || d <= std::chrono::milliseconds::zero()) co_return;
  sleepTimer->expires_after(d);
  error_code ec;
  co_await sleepTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Returns once no message callback is running and the messages queued before
// this call (those of QoS 0 that the lost connection brought) have run.
asio::awaitable<void> ProtocolClient::Engine::deliveryIdle() {
  auto t = std::make_shared<asio::steady_timer>(io, SteadyClock::time_point::max());
  idleTimer = t;
  Delivery marker;
  marker.marker = [this, t] { asio::post(io, [t] { t->cancel(); }); };
  deliveries.push(std::move(marker));
  error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  idleTimer.reset();
}

double ProtocolClient::Engine::draw() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(draws);
}

void ProtocolClient::Engine::reportAttempt(std::optional<std::chrono::milliseconds> nextWait) {
  if (!tried.empty()) tried.back().nextWait = nextWait;
  if (opt.onAttempt) {
    for (auto& t : tried) postEvent([this, t] { opt.onAttempt(t); });
  }
  tried.clear();
}

void ProtocolClient::Engine::connected(const std::shared_ptr<Conn>& c) {
  c->gen = ++gen;
  conn = c;
  if (opt.cleanSession) {  // the broker starts afresh too
    qos2Received.clear();
    qos2Running.clear();
  }
  moveTo(ConnState::Connected);  // refused once disconnecting; stop() closes c
  if (connectToken) connectToken->complete(std::nullopt);
  if (opt.onConnect) postEvent([this] { opt.onConnect(*owner); });
}

asio::awaitable<void> ProtocolClient::Engine::run() {
  bool everConnected = false;
  while (!stopping()) {
    auto r = co_await attempt();
    if (stopping()) {
      if (r) (*r)->stream->close();
      break;
    }
    if (!r) {
      auto next = nextAttempt(
          history, everConnected ? Setback::Failure : Setback::FailureBeforeFirstConnection,
          SteadyClock::now(), opt.timings, draw());
      history = next.history;
      reportAttempt(next.wait);
      co_await sleep(next.wait);
      continue;
    }
    reportAttempt(std::nullopt);
    everConnected = true;
    connected(*r);
    Error why = co_await session(*r);
    if (stopping()) break;
    auto lostAt = SteadyClock::now();
    // The loss is handled (told, then reconnected) only once a running
    // callback has returned.
    co_await deliveryIdle();
    if (stopping()) break;
    if (opt.onConnectionLost) {
      postEvent([this, why] { opt.onConnectionLost(*owner, why); });
    }
    auto next = nextAttempt(history, Setback::Loss, lostAt, opt.timings, draw());
    history = next.history;
    co_await sleep(next.wait);
  }
  if (connectToken) connectToken->complete(Error("client disconnected"));
  moveTo(ConnState::Closed);
}

// DISCONNECT out within quiesce, then everything closed.
asio::awaitable<void> ProtocolClient::Engine::stop(std::chrono::milliseconds quiesce) {
  if (sleepTimer) sleepTimer->cancel();
  if (idleTimer) idleTimer->cancel();
  if (opening) opening->close();
  if (auto c = conn) {
    send(c, encodeDisconnect());
    if (c->writing) {
      auto w = std::make_shared<asio::steady_timer>(io, quiesce);
      c->drainWaiters.push_back(w);
      error_code ec;
      co_await w->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    lose(c, Error("client disconnected"));
  }
  for (auto& [id, tok] : pendingSubs) tok->complete(Error("client disconnected"));
  pendingSubs.clear();
}

}  // namespace vdpc::mqtt::client
