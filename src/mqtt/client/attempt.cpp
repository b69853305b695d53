// One connection attempt, on the network thread: the stream for the URL's
// scheme, CONNECT and its CONNACK at one protocol level, and the fallback from
// 3.1.1 to 3.1 on a new connection when the broker refuses the first.
#include "mqtt/client/engine.h"

namespace vdpc::mqtt::client {
namespace {

using boost::system::error_code;
using support::Error;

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

ConnectFields ProtocolClient::Engine::connectFields(const URL& u, int lvl) const {
  ConnectFields f;
  f.level = lvl;
  f.clientID = opt.clientID;
  f.cleanSession = opt.cleanSession;
  auto ka = std::chrono::ceil<std::chrono::seconds>(opt.timings.keepAlive).count();
  f.keepAliveSeconds = static_cast<uint16_t>(std::min<int64_t>(ka, 65535));
  f.username = u.username ? u.username : opt.username;
  f.password = u.password ? u.password : opt.password;
  return f;
}

asio::awaitable<ConnectAnswer> ProtocolClient::Engine::exchangeConnect(
    const std::shared_ptr<Stream>& stream, Conn& c, int lvl, SteadyClock::time_point deadline) {
  // The deadline also covers CONNECT/CONNACK.
  asio::steady_timer timer(io, deadline);
  auto timedOut = std::make_shared<bool>(false);
  timer.async_wait([timedOut, weak = std::weak_ptr<Stream>(stream)](error_code ec) {
    if (ec) return;
    *timedOut = true;
    if (auto s = weak.lock()) s->close();
  });
  ConnectAnswer answer;
  const std::string connect = encodeConnect(connectFields(url, lvl));
  if (auto st = co_await stream->write(asio::buffer(connect)); !st) {
    answer.err = st.error();
  } else {
    std::vector<char> buf(4096);
    while (!answer.packet) {
      auto p = c.decoder.next();
      if (!p) {
        answer.err = p.error();
        break;
      }
      if (*p) {
        answer.packet = std::move(**p);
        break;
      }
      size_t n = co_await stream->readSome(asio::buffer(buf), answer.err);
      if (n == 0) break;
      c.decoder.feed(std::string_view(buf.data(), n));
    }
  }
  timer.cancel();
  answer.timedOut = *timedOut;
  co_return answer;
}

support::Status ProtocolClient::Engine::accept(ConnectAnswer& answer, bool& refused) const {
  if (answer.timedOut) answer.err = Error("connect timeout");
  if (!answer.packet) {
    refused = !answer.timedOut && !stopping();
    if (answer.err.text().empty()) answer.err = Error("connection closed before CONNACK");
    return support::fail(answer.err);
  }
  if (answer.packet->type != PacketType::Connack) return support::fail("expected CONNACK");
  if (answer.packet->returnCode != 0) {
    refused = true;
    return support::fail(connackReason(answer.packet->returnCode));
  }
  return {};
}

asio::awaitable<support::Result<std::shared_ptr<Conn>>> ProtocolClient::Engine::tryLevel(
    int lvl, bool& refused) {
  refused = false;
  AttemptReport& report = net->tried.emplace_back();
  report.level = lvl;
  const auto& t = opt.timings;
  auto deadline = SteadyClock::now() + t.connectTimeout;
  decltype(Route::open) opener;
  if (opt.route && url.scheme != "unix" && !url.host.empty()) {
    auto r = opt.route(url.scheme, url.host, portOf(url));
    if (!r) {
      report.err = r.error();
      co_return std::unexpected(r.error());
    }
    report.proxy = r->proxy;
    report.proxySource = r->source;
    opener = std::move(r->open);
  }
  auto made = makeStream(io.get_executor(), url, tlsCtx, tlsConfig, std::move(opener));
  if (!made) {
    report.err = made.error();
    co_return std::unexpected(made.error());
  }
  auto stream = *made;
  net->opening = stream;
  if (stopping()) stream->close();
  auto st = co_await stream->open(t.dialTimeout, deadline);
  if (!st) {
    net->opening.reset();
    net->tried.back().err = st.error();
    co_return std::unexpected(st.error());
  }
  auto c = std::make_shared<Conn>(opt.maxPacketSize);
  c->stream = stream;
  ConnectAnswer answer = co_await exchangeConnect(stream, *c, lvl, deadline);
  net->opening.reset();
  if (answer.packet && answer.packet->type == PacketType::Connack) {
    net->tried.back().connackCode = answer.packet->returnCode;
  }
  if (auto ok = accept(answer, refused); !ok) {
    stream->close();
    net->tried.back().err = ok.error();
    co_return std::unexpected(ok.error());
  }
  c->lastSent = c->lastRecv = SteadyClock::now();
  co_return c;
}

asio::awaitable<support::Result<std::shared_ptr<Conn>>> ProtocolClient::Engine::attempt() {
  bool refused = false;
  if (net->level != 0) co_return co_await tryLevel(net->level, refused);
  auto r = co_await tryLevel(4, refused);
  if (r) {
    net->level = 4;
    co_return r;
  }
  if (!refused || stopping()) co_return r;
  auto r3 = co_await tryLevel(3, refused);
  if (r3) net->level = 3;
  co_return r3;
}

}  // namespace vdpc::mqtt::client
