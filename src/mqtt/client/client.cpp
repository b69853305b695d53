// ProtocolClient's own calls, and the two threads that run callbacks: delivery
// (messages, then their PUBACK) and events.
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
    NetworkState& n = *net;
    if (auto r = n.qos2Running.find(id); qos == 2 && r != n.qos2Running.end()) {
      g = r->second;
      n.qos2Running.erase(r);
    }
    if (!n.conn || n.conn->gen != g) return;
    if (qos == 1) return send(n.conn, encodePuback(id));
    n.qos2Received.insert(id);
    send(n.conn, encodePubrec(id));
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
  e.life.waitClosed(std::chrono::seconds(5));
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

namespace {

Token completed(std::optional<Error> err) {
  auto st = std::make_shared<Token::State>();
  st->complete(std::move(err));
  return Token(st);
}

}  // namespace

Token ProtocolClient::connect() {
  Engine& e = *engine_;
  if (auto no = e.life.connectRefusal()) return completed(std::move(no));
  std::string broker = e.opt.broker;
  if (broker.find("://") == std::string::npos) broker = "tcp://" + broker;
  auto u = parseURL(broker);
  if (!u) return completed(u.error());
  if (auto ok = fitsStrings(e.connectFields(*u, 4)); !ok) return completed(ok.error());
  TLSConfig tlsConfig;
  std::shared_ptr<asio::ssl::context> tlsCtx;
  if (isTLSScheme(u->scheme)) {
    tlsConfig = e.opt.tls.value_or(TLSConfig{});
    tlsCtx = makeTLSContext(tlsConfig);
  }
  auto st = std::make_shared<Token::State>();
  // Asked again: another call may have come first.
  if (auto no = e.life.startConnecting(st)) return completed(std::move(no));
  // Only this call gets here, and nothing reads these before ioThread starts.
  e.url = std::move(*u);
  e.tlsConfig = std::move(tlsConfig);
  e.tlsCtx = std::move(tlsCtx);
  e.keepRunning.emplace(e.io.get_executor());
  asio::co_spawn(e.io, e.run(), asio::detached);
  e.deliveryThread = std::thread([&e] { e.deliveries.drain([&e](Delivery& d) { e.deliver(d); }); });
  e.eventThread = std::thread([&e] { e.events.drain([](std::function<void()>& fn) { fn(); }); });
  e.ioThread = std::thread([&e] { e.io.run(); });
  return Token(st);
}

Token ProtocolClient::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  Engine& e = *engine_;
  if (auto ok = fitsString("topic filter", filter); !ok) return completed(ok.error());
  addRoute(filter, std::move(handler));
  if (auto s = e.life.current(); s == ConnState::New || isStopping(s)) {
    return completed(Error("not connected"));
  }
  // Runs even if the client closes meanwhile (keepRunning), and then fails
  // the token there.
  auto st = std::make_shared<Token::State>();
  asio::post(e.io, [&e, st, filter = std::move(filter), qos] { e.subscribeNow(st, filter, qos); });
  return Token(st);
}

void ProtocolClient::disconnect(std::chrono::milliseconds quiesce) {
  Engine& e = *engine_;
  if (!e.life.startDisconnecting()) return;
  asio::co_spawn(e.io, e.stop(quiesce), asio::detached);
  e.life.waitClosed(quiesce + std::chrono::milliseconds(20));
}

bool ProtocolClient::connected() const { return engine_->life.current() == ConnState::Connected; }

}  // namespace vdpc::mqtt::client
