// ProtocolClient's own calls, the engine's state, and the two threads that run
// callbacks: delivery (messages, then their PUBACK) and events.
#include "mqtt/client/client.h"

#include "mqtt/client/engine.h"

namespace vdpc::mqtt::client {

using support::Error;

namespace {

// An MQTT string carries its length in two bytes.
support::Status fitsString(std::string_view what, const std::optional<std::string>& s) {
  if (!s || s->size() <= kMaxStringLength) return {};
  return support::fail(std::string(what) + " of " + std::to_string(s->size()) +
                       " bytes is longer than an MQTT string can be (" +
                       std::to_string(kMaxStringLength) + " bytes)");
}

support::Status fitsStrings(const ConnectFields& f) {
  if (auto ok = fitsString("client identifier", f.clientID); !ok) return ok;
  if (auto ok = fitsString("user name", f.username); !ok) return ok;
  return fitsString("password", f.password);
}

}  // namespace

// ---- state ----

ConnState ProtocolClient::Engine::current() const {
  std::lock_guard lk(stateMu);
  return state;
}

bool ProtocolClient::Engine::moveTo(ConnState to) {
  std::lock_guard lk(stateMu);
  return moveToLocked(to);
}

bool ProtocolClient::Engine::moveToLocked(ConnState to) {
  if (!canMove(state, to)) return false;
  state = to;
  stateCv.notify_all();
  return true;
}

void ProtocolClient::Engine::waitClosed(std::chrono::milliseconds d) {
  std::unique_lock lk(stateMu);
  stateCv.wait_for(lk, d, [&] { return state == ConnState::Closed; });
}

// ---- delivery thread ----

void ProtocolClient::Engine::deliver(Delivery& d) {
  if (d.marker) return d.marker();
  if (d.oversize > 0) {
    if (opt.onOversized) opt.onOversized(*d.msg, d.oversize);
  } else {
    d.handler(*d.msg);
  }
  acknowledge(d);
}

// On the connection the message came on, if that one is still up; otherwise
// the broker sends it again.
void ProtocolClient::Engine::acknowledge(const Delivery& d) {
  if (d.msg->qos == 0) return;
  asio::post(io, [this, id = d.msg->packetID, qos = d.msg->qos, g = d.gen]() mutable {
    if (auto r = qos2Running.find(id); qos == 2 && r != qos2Running.end()) {
      g = r->second;
      qos2Running.erase(r);
    }
    if (!conn || conn->gen != g) return;
    if (qos == 1) return send(conn, encodePuback(id));
    qos2Received.insert(id);
    send(conn, encodePubrec(id));
  });
}

// ---- the client ----

ProtocolClient::ProtocolClient(Options opt) : engine_(std::make_unique<Engine>()) {
  engine_->opt = std::move(opt);
  engine_->owner = this;
}

ProtocolClient::~ProtocolClient() {
  Engine& e = *engine_;
  disconnect(std::chrono::milliseconds(0));
  e.waitClosed(std::chrono::seconds(5));
  e.io.stop();
  if (e.ioThread.joinable()) e.ioThread.join();
  // Whatever was posted late (subscribes, acknowledgements) runs here and
  // finds the client stopping, so no token stays pending.
  e.io.restart();
  e.io.poll();
  e.events.close();
  if (e.eventThread.joinable()) e.eventThread.join();
  e.deliveries.close();
  if (e.deliveryThread.joinable()) e.deliveryThread.join();
}

void ProtocolClient::addRoute(std::string filter, MessageHandler handler) {
  std::lock_guard lk(engine_->routesMu);
  for (auto& r : engine_->routes) {
    if (r.first == filter) {
      r.second = std::move(handler);
      return;
    }
  }
  engine_->routes.emplace_back(std::move(filter), std::move(handler));
}

Token ProtocolClient::connect() {
  Engine& e = *engine_;
  auto st = std::make_shared<Token::State>();
  std::lock_guard lk(e.stateMu);
  if (e.state != ConnState::New) {
    st->complete(Error(e.connectToken ? "connect called twice" : "client disconnected"));
    return Token(st);
  }
  std::string broker = e.opt.broker;
  if (broker.find("://") == std::string::npos) broker = "tcp://" + broker;
  auto u = parseURL(broker);
  if (!u) {
    st->complete(u.error());
    return Token(st);
  }
  e.url = *u;
  if (auto ok = fitsStrings(e.connectFields(4)); !ok) {
    st->complete(ok.error());
    return Token(st);
  }
  if (isTLSScheme(e.url.scheme)) {
    e.tlsConfig = e.opt.tls.value_or(TLSConfig{});
    e.tlsCtx = makeTLSContext(e.tlsConfig);
  }
  e.connectToken = st;
  e.sleepTimer = std::make_unique<asio::steady_timer>(e.io);
  e.moveToLocked(ConnState::Connecting);
  asio::co_spawn(e.io, e.run(), asio::detached);
  e.deliveryThread = std::thread([&e] { e.deliveries.drain([&e](Delivery& d) { e.deliver(d); }); });
  e.eventThread = std::thread([&e] { e.events.drain([](std::function<void()>& fn) { fn(); }); });
  e.ioThread = std::thread([&e] { e.io.run(); });
  return Token(st);
}

Token ProtocolClient::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  Engine& e = *engine_;
  auto st = std::make_shared<Token::State>();
  if (auto ok = fitsString("topic filter", filter); !ok) {
    st->complete(ok.error());
    return Token(st);
  }
  addRoute(filter, std::move(handler));
  // Posted under the lock, so that the destructor, which runs what is posted
  // before it stops, cannot miss it.
  std::lock_guard lk(e.stateMu);
  if (e.state == ConnState::New || isStopping(e.state)) {
    st->complete(Error("not connected"));
    return Token(st);
  }
  asio::post(e.io, [&e, st, filter = std::move(filter), qos] { e.subscribeNow(st, filter, qos); });
  return Token(st);
}

void ProtocolClient::disconnect(std::chrono::milliseconds quiesce) {
  Engine& e = *engine_;
  {
    std::lock_guard lk(e.stateMu);
    if (e.state == ConnState::New) {
      e.moveToLocked(ConnState::Closed);  // never connected: nothing to stop
      return;
    }
    if (!e.moveToLocked(ConnState::Disconnecting)) return;  // already stopping
    asio::co_spawn(e.io, e.stop(quiesce), asio::detached);
  }
  e.waitClosed(quiesce + std::chrono::milliseconds(20));
}

bool ProtocolClient::connected() const { return engine_->current() == ConnState::Connected; }

}  // namespace vdpc::mqtt::client
