// The life of the client on the network thread: attempts until connected, the
// session of each connection, the waits of the reconnection schedule, and the
// stop that disconnect() asks for.
#include "mqtt/client/engine.h"

namespace vdpc::mqtt::client {

using boost::system::error_code;
using support::Error;

asio::awaitable<void> ProtocolClient::Engine::sleep(std::chrono::milliseconds d) {
  if (stopping() || d <= std::chrono::milliseconds::zero()) co_return;
  net->sleepTimer.expires_after(d);
  error_code ec;
  co_await net->sleepTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The step of reconnection that waits for the running command: returns once no
// message callback is running and the messages queued before this call (those
// of QoS 0 that the lost connection brought) have run. A marker through the
// delivery queue tells it; stop() ends the wait early.
asio::awaitable<void> ProtocolClient::Engine::waitForRunningCallback() {
  auto t = std::make_shared<asio::steady_timer>(io, SteadyClock::time_point::max());
  net->idleTimer = t;
  Delivery marker;
  marker.marker = [this, t] { asio::post(io, [t] { t->cancel(); }); };
  deliveries.push(std::move(marker));
  error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  net->idleTimer.reset();
}

double ProtocolClient::Engine::draw() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(net->draws);
}

void ProtocolClient::Engine::reportAttempt(std::optional<std::chrono::milliseconds> nextWait) {
  if (!net->tried.empty()) net->tried.back().nextWait = nextWait;
  if (opt.onAttempt) {
    for (auto& t : net->tried) postEvent([this, t] { opt.onAttempt(t); });
  }
  net->tried.clear();
}

void ProtocolClient::Engine::connected(const std::shared_ptr<Conn>& c) {
  c->gen = ++net->gen;
  net->conn = c;
  if (opt.cleanSession) {  // the broker starts afresh too
    net->qos2Received.clear();
    net->qos2Running.clear();
  }
  life.moveTo(ConnState::Connected);  // refused once disconnecting; stop() closes c
  if (auto t = life.connectToken()) t->complete(std::nullopt);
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
          net->history, everConnected ? Setback::Failure : Setback::FailureBeforeFirstConnection,
          SteadyClock::now(), opt.timings, draw());
      net->history = next.history;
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
    co_await waitForRunningCallback();
    if (stopping()) break;
    if (opt.onConnectionLost) {
      postEvent([this, why] { opt.onConnectionLost(*owner, why); });
    }
    auto next = nextAttempt(net->history, Setback::Loss, lostAt, opt.timings, draw());
    net->history = next.history;
    co_await sleep(next.wait);
  }
  if (auto t = life.connectToken()) t->complete(Error("client disconnected"));
  life.moveTo(ConnState::Closed);
}

// DISCONNECT out within quiesce, then everything closed.
asio::awaitable<void> ProtocolClient::Engine::stop(std::chrono::milliseconds quiesce) {
  net->sleepTimer.cancel();
  if (net->idleTimer) net->idleTimer->cancel();
  if (net->opening) net->opening->close();
  if (auto c = net->conn) {
    send(c, encodeDisconnect());
    if (c->writing) {
      auto w = std::make_shared<asio::steady_timer>(io, quiesce);
      c->drainWaiters.push_back(w);
      error_code ec;
      co_await w->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    lose(c, Error("client disconnected"));
  }
  for (auto& [id, tok] : net->pendingSubs) tok->complete(Error("client disconnected"));
  net->pendingSubs.clear();
}

}  // namespace vdpc::mqtt::client
