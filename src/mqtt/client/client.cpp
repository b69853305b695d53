#include "mqtt/client/client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "mqtt/client/codec.h"
#include "mqtt/client/transport.h"

namespace vdpc::mqtt::client {

using boost::system::error_code;
using support::Error;
using support::fail;
using SteadyClock = std::chrono::steady_clock;

// ---- tokens ---------------------------------------------------------------

struct Token::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;

  void complete(std::optional<Error> e) {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
};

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

// ---- topic filters ----------------------------------------------------------

bool topicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    auto fs = filter.find('/');
    std::string_view f = filter.substr(0, fs);
    if (f == "#") return true;
    auto ts = topic.find('/');
    std::string_view t = topic.substr(0, ts);
    if (f != "+" && f != t) return false;
    if (fs == std::string_view::npos || ts == std::string_view::npos) {
      if (fs == std::string_view::npos && ts == std::string_view::npos) return true;
      // "a/#" also matches "a"
      return ts == std::string_view::npos && filter.substr(fs + 1) == "#";
    }
    filter.remove_prefix(fs + 1);
    topic.remove_prefix(ts + 1);
  }
}

// ---- implementation -------------------------------------------------------

namespace {

// One live network connection; touched on the network thread only.
struct Conn {
  std::shared_ptr<Stream> stream;
  uint64_t gen = 0;
  Decoder decoder;
  std::deque<std::string> outq;
  bool writing = false;
  bool closed = false;
  Error lossErr;
  SteadyClock::time_point lastSent, lastRecv, pingSent;
  bool pingOutstanding = false;
  std::unique_ptr<asio::steady_timer> keepTimer;
  std::vector<std::shared_ptr<asio::steady_timer>> drainWaiters;

  explicit Conn(size_t maxPacket) : decoder(maxPacket) {}
};

std::string connackReason(uint8_t code) {
  switch (code) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
  }
  return "connection refused: return code " + std::to_string(code);
}

}  // namespace

struct Client::Impl {
  Options opt;
  Client* owner = nullptr;
  URL url;
  std::shared_ptr<asio::ssl::context> tlsCtx;
  TLSConfig tlsConfig;

  asio::io_context io;
  std::thread ioThread, deliveryThread, eventThread;
  bool started = false;  // guarded by apiMu
  bool shut = false;     // guarded by apiMu: disconnect() was called
  std::mutex apiMu;

  // Routes: filter -> callback.
  std::mutex routesMu;
  std::vector<std::pair<std::string, MessageHandler>> routes;

  // Delivery queue.
  struct Item {
    uint64_t gen = 0;
    std::optional<Message> msg;
    MessageHandler handler;
    std::function<void()> marker;
  };
  std::mutex dmu;
  std::condition_variable dcv;
  std::deque<Item> dq;
  bool dstop = false;

  // Events queue (onConnect, onConnectionLost).
  std::mutex emu;
  std::condition_variable ecv;
  std::deque<std::function<void()>> eq;
  bool estop = false;

  // Network-thread state.
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Stream> opening;
  uint64_t gen = 0;
  int level = 0;  // accepted protocol level, 0 until one is
  bool stopping = false;
  uint16_t nextID = 1;
  std::map<uint16_t, std::shared_ptr<Token::State>> pendingSubs;
  std::shared_ptr<Token::State> connectToken;
  std::unique_ptr<asio::steady_timer> sleepTimer;
  std::shared_ptr<asio::steady_timer> idleTimer;

  // Shared flags.
  std::mutex stateMu;
  std::condition_variable stateCv;
  bool isConnected = false;
  bool finished = false;

  // ---- threads ----

  void deliveryLoop() {
    for (;;) {
      Item it;
      {
        std::unique_lock lk(dmu);
        dcv.wait(lk, [&] { return dstop || !dq.empty(); });
        if (dq.empty()) return;
        it = std::move(dq.front());
        dq.pop_front();
      }
      if (it.marker) {
        it.marker();
        continue;
      }
      it.handler(*it.msg);
      if (it.msg->qos == 1) {
        Impl* self = this;
        uint16_t id = it.msg->packetID;
        uint64_t g = it.gen;
        asio::post(io, [self, id, g] {
          if (self->conn && self->conn->gen == g && !self->conn->closed)
            self->send(self->conn, encodePuback(id));
        });
      }
    }
  }

  void eventLoop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(emu);
        ecv.wait(lk, [&] { return estop || !eq.empty(); });
        if (estop) return;
        fn = std::move(eq.front());
        eq.pop_front();
      }
      fn();
    }
  }

  void postEvent(std::function<void()> fn) {
    std::lock_guard lk(emu);
    eq.push_back(std::move(fn));
    ecv.notify_one();
  }

  void setConnected(bool v) {
    std::lock_guard lk(stateMu);
    isConnected = v;
  }

  // ---- network thread ----

  void send(const std::shared_ptr<Conn>& c, std::string bytes) {
    c->outq.push_back(std::move(bytes));
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(io, writer(c), asio::detached);
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->outq.empty() && !c->closed) {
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

  void lose(const std::shared_ptr<Conn>& c, Error why) {
    if (c->closed) return;
    c->closed = true;
    c->lossErr = std::move(why);
    c->stream->close();
    if (c->keepTimer) c->keepTimer->cancel();
    for (auto& w : c->drainWaiters) w->cancel();
    c->drainWaiters.clear();
    for (auto& [id, tok] : pendingSubs) tok->complete(Error("connection lost before SUBACK"));
    pendingSubs.clear();
    setConnected(false);
    // Messages not yet handed over were never acknowledged; the broker sends
    // them again on the next connection, so running them now would double them.
    std::lock_guard lk(dmu);
    std::erase_if(dq, [&](const Item& it) { return it.msg && it.gen == c->gen; });
  }

  asio::awaitable<void> keepAlive(std::shared_ptr<Conn> c) {
    const auto& t = opt.timings;
    while (!c->closed) {
      c->keepTimer->expires_after(t.keepAliveCheck);
      error_code ec;
      co_await c->keepTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c->closed) break;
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

  void handle(const std::shared_ptr<Conn>& c, Packet&& p) {
    switch (p.type) {
      case PacketType::Publish: {
        if (p.qos == 2) return lose(c, Error("unsupported QoS 2 publish"));
        Item it;
        {
          // Looked up on arrival: a message that finds no callback is
          // dropped unacknowledged, and the broker sends it again later.
          std::lock_guard lk(routesMu);
          for (auto& [f, cb] : routes)
            if (topicMatches(f, p.topic)) {
              it.handler = cb;
              break;
            }
        }
        if (!it.handler) return;
        it.gen = c->gen;
        it.msg =
            Message{std::move(p.topic), std::move(p.payload), p.qos, p.dup, p.retain, p.packetID};
        std::lock_guard lk(dmu);
        dq.push_back(std::move(it));
        dcv.notify_one();
        return;
      }
      case PacketType::Suback: {
        auto found = pendingSubs.find(p.packetID);
        if (found == pendingSubs.end()) return;
        bool refused = !p.returnCodes.empty() && p.returnCodes[0] == 0x80;
        found->second->complete(
            refused ? std::optional<Error>(Error("subscription refused by broker")) : std::nullopt);
        pendingSubs.erase(found);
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

  // Reads until the connection is lost; returns why.
  asio::awaitable<Error> session(std::shared_ptr<Conn> c) {
    c->keepTimer = std::make_unique<asio::steady_timer>(io);
    asio::co_spawn(io, keepAlive(c), asio::detached);
    std::vector<char> buf(64 * 1024);
    // Bytes that arrived together with the CONNACK.
    if (!drain(c)) co_return c->lossErr;
    while (!c->closed) {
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

  bool drain(const std::shared_ptr<Conn>& c) {
    while (!c->closed) {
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

  // One connection at one protocol level. refused tells whether the broker
  // was reached and did not accept this level.
  asio::awaitable<support::Result<std::shared_ptr<Conn>>> tryLevel(int lvl, bool& refused) {
    refused = false;
    const auto& t = opt.timings;
    auto deadline = SteadyClock::now() + t.connectTimeout;
    auto made = makeStream(io.get_executor(), url, tlsCtx, tlsConfig);
    if (!made) co_return std::unexpected(made.error());
    auto stream = *made;
    opening = stream;
    if (stopping) stream->close();
    auto st = co_await stream->open(t.dialTimeout, deadline);
    if (!st) {
      opening.reset();
      co_return std::unexpected(st.error());
    }
    auto c = std::make_shared<Conn>(opt.maxPacketSize);
    c->stream = stream;
    ConnectFields f;
    f.level = lvl;
    f.clientID = opt.clientID;
    f.cleanSession = opt.cleanSession;
    auto ka = std::chrono::ceil<std::chrono::seconds>(t.keepAlive).count();
    f.keepAliveSeconds = static_cast<uint16_t>(std::min<int64_t>(ka, 65535));
    f.username = url.username ? url.username : opt.username;
    f.password = url.password ? url.password : opt.password;
    // The deadline also covers CONNECT/CONNACK.
    asio::steady_timer timer(io, deadline);
    auto timedOut = std::make_shared<bool>(false);
    timer.async_wait([timedOut, weak = std::weak_ptr<Stream>(stream)](error_code ec) {
      if (ec) return;
      *timedOut = true;
      if (auto s = weak.lock()) s->close();
    });
    auto wst = co_await stream->write(asio::buffer(encodeConnect(f)));
    std::optional<Packet> connack;
    Error err;
    if (wst) {
      std::vector<char> buf(4096);
      while (!connack) {
        auto p = c->decoder.next();
        if (!p) {
          err = p.error();
          break;
        }
        if (*p) {
          connack = std::move(**p);
          break;
        }
        size_t n = co_await stream->readSome(asio::buffer(buf), err);
        if (n == 0) break;
        c->decoder.feed(std::string_view(buf.data(), n));
      }
    } else {
      err = wst.error();
    }
    timer.cancel();
    opening.reset();
    if (*timedOut) err = Error("connect timeout");
    if (!connack) {
      stream->close();
      refused = !*timedOut && !stopping;
      if (err.text().empty()) err = Error("connection closed before CONNACK");
      co_return std::unexpected(err);
    }
    if (connack->type != PacketType::Connack) {
      stream->close();
      co_return fail("expected CONNACK");
    }
    if (connack->returnCode != 0) {
      stream->close();
      refused = true;
      co_return fail(connackReason(connack->returnCode));
    }
    auto now = SteadyClock::now();
    c->lastSent = c->lastRecv = now;
    co_return c;
  }

  asio::awaitable<support::Result<std::shared_ptr<Conn>>> attempt() {
    bool refused = false;
    if (level != 0) co_return co_await tryLevel(level, refused);
    auto r = co_await tryLevel(4, refused);
    if (r) {
      level = 4;
      co_return r;
    }
    if (!refused || stopping) co_return r;
    auto r3 = co_await tryLevel(3, refused);
    if (r3) level = 3;
    co_return r3;
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    if (stopping || d <= std::chrono::milliseconds::zero()) co_return;
    sleepTimer->expires_after(d);
    error_code ec;
    co_await sleepTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Returns once no message callback is running (queued ones of the lost
  // connection were dropped already).
  asio::awaitable<void> deliveryIdle() {
    auto t = std::make_shared<asio::steady_timer>(io, SteadyClock::time_point::max());
    idleTimer = t;
    {
      std::lock_guard lk(dmu);
      Item it;
      it.marker = [this, t] { asio::post(io, [t] { t->cancel(); }); };
      dq.push_back(std::move(it));
      dcv.notify_one();
    }
    error_code ec;
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    idleTimer.reset();
  }

  asio::awaitable<void> run() {
    const auto& t = opt.timings;
    using ms = std::chrono::milliseconds;
    bool everConnected = false;
    std::optional<SteadyClock::time_point> lastLoss, lastFail;
    ms lossWait{0}, failWait{0};
    while (!stopping) {
      auto r = co_await attempt();
      if (stopping) {
        if (r) (*r)->stream->close();
        break;
      }
      if (!r) {
        if (!everConnected) {
          co_await sleep(t.connectRetry);
          continue;
        }
        auto now = SteadyClock::now();
        if (!lastFail || now - *lastFail > t.failureReset + failWait)
          failWait = t.reconnectInitial;
        else
          failWait = std::min(failWait * 2, t.reconnectMax);
        lastFail = now;
        co_await sleep(failWait);
        continue;
      }
      everConnected = true;
      auto c = *r;
      c->gen = ++gen;
      conn = c;
      setConnected(true);
      if (connectToken) connectToken->complete(std::nullopt);
      if (opt.onConnect) {
        postEvent([this] { opt.onConnect(*owner); });
      }
      Error why = co_await session(c);
      if (stopping) break;
      auto now = SteadyClock::now();
      co_await deliveryIdle();
      if (stopping) break;
      if (opt.onConnectionLost) {
        postEvent([this, why] { opt.onConnectionLost(*owner, why); });
      }
      if (lastLoss && now - *lastLoss <= t.lossWindow + lossWait)
        lossWait =
            lossWait == ms::zero() ? t.reconnectInitial : std::min(lossWait * 2, t.reconnectMax);
      else
        lossWait = ms::zero();
      lastLoss = now;
      co_await sleep(lossWait);
    }
    if (connectToken) connectToken->complete(Error("client disconnected"));
    std::lock_guard lk(stateMu);
    finished = true;
    isConnected = false;
    stateCv.notify_all();
  }

  // Network thread: DISCONNECT out within quiesce, then close everything.
  asio::awaitable<void> stop(std::chrono::milliseconds quiesce) {
    stopping = true;
    if (sleepTimer) sleepTimer->cancel();
    if (idleTimer) idleTimer->cancel();
    if (opening) opening->close();
    auto c = conn;
    if (c && !c->closed) {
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
};

Client::Client(Options opt) : impl_(std::make_shared<Impl>()) {
  impl_->opt = std::move(opt);
  impl_->owner = this;
}

Client::~Client() {
  disconnect(std::chrono::milliseconds(0));
  auto& im = *impl_;
  {
    std::unique_lock lk(im.stateMu);
    im.stateCv.wait_for(lk, std::chrono::seconds(5), [&] { return im.finished || !im.started; });
  }
  im.io.stop();
  if (im.ioThread.joinable()) im.ioThread.join();
  // Whatever was posted late (subscribes, acknowledgements) runs here and
  // finds the client stopped, so no token stays pending.
  im.stopping = true;
  im.io.restart();
  im.io.poll();
  {
    std::lock_guard lk(im.emu);
    im.estop = true;
    im.ecv.notify_all();
  }
  if (im.eventThread.joinable()) im.eventThread.join();
  {
    std::lock_guard lk(im.dmu);
    im.dstop = true;
    im.dq.clear();
    im.dcv.notify_all();
  }
  if (im.deliveryThread.joinable()) im.deliveryThread.join();
}

void Client::addRoute(std::string filter, MessageHandler handler) {
  std::lock_guard lk(impl_->routesMu);
  for (auto& r : impl_->routes)
    if (r.first == filter) {
      r.second = std::move(handler);
      return;
    }
  impl_->routes.emplace_back(std::move(filter), std::move(handler));
}

Token Client::connect() {
  auto& im = *impl_;
  auto st = std::make_shared<Token::State>();
  std::lock_guard lk(im.apiMu);
  if (im.started || im.shut) {
    st->complete(Error(im.started ? "connect called twice" : "client disconnected"));
    return Token(st);
  }
  std::string broker = im.opt.broker;
  if (broker.find("://") == std::string::npos) broker = "tcp://" + broker;
  auto u = parseURL(broker);
  if (!u) {
    st->complete(u.error());
    return Token(st);
  }
  im.url = *u;
  if (isTLSScheme(im.url.scheme)) {
    im.tlsConfig = im.opt.tls.value_or(TLSConfig{});
    im.tlsCtx = makeTLSContext(im.tlsConfig);
  }
  im.connectToken = st;
  im.sleepTimer = std::make_unique<asio::steady_timer>(im.io);
  im.started = true;
  Impl* self = impl_.get();
  asio::co_spawn(im.io, self->run(), asio::detached);
  im.deliveryThread = std::thread([self] { self->deliveryLoop(); });
  im.eventThread = std::thread([self] { self->eventLoop(); });
  im.ioThread = std::thread([self] { self->io.run(); });
  return Token(st);
}

Token Client::subscribe(std::string filter, uint8_t qos, MessageHandler handler) {
  auto st = std::make_shared<Token::State>();
  addRoute(filter, std::move(handler));
  Impl* self = impl_.get();
  std::lock_guard lk(self->apiMu);
  if (!self->started || self->shut) {
    st->complete(Error("not connected"));
    return Token(st);
  }
  asio::post(self->io, [self, st, filter = std::move(filter), qos] {
    auto c = self->conn;
    if (self->stopping || !c || c->closed) {
      st->complete(Error("not connected"));
      return;
    }
    uint16_t id = self->nextID++;
    if (self->nextID == 0) self->nextID = 1;
    self->pendingSubs[id] = st;
    self->send(c, encodeSubscribe(id, filter, qos));
  });
  return Token(st);
}

void Client::disconnect(std::chrono::milliseconds quiesce) {
  Impl* self = impl_.get();
  {
    std::lock_guard lk(self->apiMu);
    bool already = self->shut;
    self->shut = true;
    if (!self->started || already) return;
    asio::co_spawn(self->io, self->stop(quiesce), asio::detached);
  }
  std::unique_lock lk(self->stateMu);
  self->stateCv.wait_for(lk, quiesce + std::chrono::milliseconds(20),
                         [&] { return self->finished; });
}

bool Client::connected() const {
  std::lock_guard lk(impl_->stateMu);
  return impl_->isConnected;
}

}  // namespace vdpc::mqtt::client
