// The live connection, on the network thread: writing, reading, keep-alive,
// the packets the broker sends, and the loss of the connection.
#include "mqtt/client/engine.h"

namespace vdpc::mqtt::client {

using boost::system::error_code;
using support::Error;

void ProtocolClient::Engine::send(const std::shared_ptr<Conn>& c, std::string bytes) {
  c->outq.push_back(std::move(bytes));
  if (c->writing) return;
  c->writing = true;
  asio::co_spawn(io, writer(c), asio::detached);
}

asio::awaitable<void> ProtocolClient::Engine::writer(std::shared_ptr<Conn> c) {
  while (!c->outq.empty() && isLive(c)) {
    auto st = co_await c->stream->write(asio::buffer(c->outq.front()));
    if (!st) {
      lose(c, st.error());
      break;
    }
    c->outq.pop_front();
    c->lastSent = SteadyClock::now();
  }
  c->writing = false;
  for (auto& w : c->drainWaiters) w->cancel();
  c->drainWaiters.clear();
}

void ProtocolClient::Engine::lose(std::shared_ptr<Conn> c, Error why) {
  if (!isLive(c)) return;
  net->conn.reset();
  c->lossErr = std::move(why);
  c->stream->close();
  if (c->keepTimer) c->keepTimer->cancel();
  for (auto& w : c->drainWaiters) w->cancel();
  c->drainWaiters.clear();
  for (auto& [id, tok] : net->pendingSubs) tok->complete(Error("connection lost before SUBACK"));
  net->pendingSubs.clear();
  life.moveTo(ConnState::Reconnecting);  // refused while disconnecting, which stays
  // Messages not yet handed over were never acknowledged. The broker sends
  // those of QoS 1 and 2 again on the next connection, so running them now
  // would double them; one of QoS 0 is never sent again, so it stays.
  deliveries.eraseIf([&](const Delivery& d) { return d.msg && d.gen == c->gen && d.msg->qos > 0; });
}

asio::awaitable<void> ProtocolClient::Engine::keepAlive(std::shared_ptr<Conn> c) {
  const auto& t = opt.timings;
  while (isLive(c)) {
    c->keepTimer->expires_after(t.keepAliveCheck);
    error_code ec;
    co_await c->keepTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!isLive(c)) break;
    auto now = SteadyClock::now();
    if (c->pingOutstanding) {
      if (now - c->pingSent >= t.pingTimeout) {
        lose(c, Error("pingresp not received, disconnecting"));
        break;
      }
      continue;
    }
    if (now - c->lastSent >= t.keepAlive || now - c->lastRecv >= t.keepAlive) {
      c->pingOutstanding = true;
      c->pingSent = now;
      send(c, encodePingreq());
    }
  }
}

void ProtocolClient::Engine::route(const std::shared_ptr<Conn>& c, Packet&& p) {
  Delivery d;
  {
    // Looked up on arrival: a message that finds no callback is dropped
    // unacknowledged, and the broker sends it again later.
    std::lock_guard lk(routesMu);
    for (auto& [f, cb] : routes) {
      if (topicMatches(f, p.topic)) {
        d.handler = cb;
        break;
      }
    }
  }
  if (!d.handler) return;
  d.gen = c->gen;
  d.oversize = p.oversize;
  if (p.qos == 2) net->qos2Running[p.packetID] = c->gen;
  d.msg = Message{std::move(p.topic), std::move(p.payload), p.qos, p.dup, p.retain, p.packetID};
  deliveries.push(std::move(d));
}

void ProtocolClient::Engine::publish(const std::shared_ptr<Conn>& c, Packet&& p) {
  // Run and answered already: a resend before its PUBREL is answered again.
  if (p.qos == 2 && net->qos2Received.contains(p.packetID))
    return send(c, encodePubrec(p.packetID));
  // Still running: its PUBREC, once it returns, answers this one too.
  if (auto r = net->qos2Running.find(p.packetID); p.qos == 2 && r != net->qos2Running.end()) {
    r->second = c->gen;
    return;
  }
  route(c, std::move(p));
}

void ProtocolClient::Engine::handle(const std::shared_ptr<Conn>& c, Packet&& p) {
  switch (p.type) {
    case PacketType::Publish:
      return publish(c, std::move(p));
    case PacketType::Pubrel:
      // Answered whether or not the id is known, as the broker may resend it.
      net->qos2Received.erase(p.packetID);
      return send(c, encodePubcomp(p.packetID));
    case PacketType::Suback: {
      auto found = net->pendingSubs.find(p.packetID);
      if (found == net->pendingSubs.end()) return;
      bool refused = !p.returnCodes.empty() && p.returnCodes[0] == 0x80;
      found->second->complete(
          refused ? std::optional<Error>(Error("subscription refused by broker")) : std::nullopt);
      net->pendingSubs.erase(found);
      return;
    }
    case PacketType::Pingresp:
      c->pingOutstanding = false;
      return;
    case PacketType::Puback:
      return;
    default:
      return lose(c,
                  Error("unexpected packet of type " + std::to_string(static_cast<int>(p.type))));
  }
}

bool ProtocolClient::Engine::drain(const std::shared_ptr<Conn>& c) {
  while (isLive(c)) {
    auto p = c->decoder.next();
    if (!p) {
      lose(c, p.error());
      return false;
    }
    if (!*p) return true;
    handle(c, std::move(**p));
  }
  return false;
}

asio::awaitable<Error> ProtocolClient::Engine::session(std::shared_ptr<Conn> c) {
  c->keepTimer = std::make_unique<asio::steady_timer>(io);
  asio::co_spawn(io, keepAlive(c), asio::detached);
  std::vector<char> buf(64 * 1024);
  // Bytes that arrived together with the CONNACK.
  if (!drain(c)) co_return c->lossErr;
  while (isLive(c)) {
    Error err;
    size_t n = co_await c->stream->readSome(asio::buffer(buf), err);
    if (n == 0) {
      lose(c, err);
      break;
    }
    c->lastRecv = SteadyClock::now();
    c->decoder.feed(std::string_view(buf.data(), n));
    if (!drain(c)) break;
  }
  co_return c->lossErr;
}

void ProtocolClient::Engine::subscribeNow(const std::shared_ptr<Token::State>& st,
                                          const std::string& filter, uint8_t qos) {
  if (stopping() || !net->conn) {
    st->complete(Error("not connected"));
    return;
  }
  uint16_t id = net->nextID++;
  if (net->nextID == 0) net->nextID = 1;
  net->pendingSubs[id] = st;
  send(net->conn, encodeSubscribe(id, filter, qos));
}

}  // namespace vdpc::mqtt::client
