#include "mqtt/client/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "platform/server_trust.h"
#include "platform/socket.h"

namespace vdpc::mqtt::client {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using support::fail;

// What one TLS handshake needs inside the OpenSSL verification callback.
struct VerifyState {
  const TLSConfig* cfg = nullptr;
  std::string host;  // as dialled
  std::string err;
};

int verifyStateIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Pins decide alone when configured; otherwise the system's trust and the host.
int certVerify(X509_STORE_CTX* x, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, verifyStateIndex())) : nullptr;
  if (st == nullptr || st->cfg == nullptr) return 0;
  auto verdict = st->cfg->verifyPeer ? st->cfg->verifyPeer(platform::presentedChain(x))
                                     : platform::verifyServer(x, st->host);
  if (verdict) return 1;
  st->err = verdict.error().text();
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "ws") return "80";
  if (scheme == "wss") return "443";
  if (isTLSScheme(scheme)) return "8883";
  return "1883";
}

template <class T>
struct IsWebSocket : std::false_type {};
template <class N>
struct IsWebSocket<websocket::stream<N>> : std::true_type {};

template <class T>
struct IsSSL : std::false_type {};
template <class N>
struct IsSSL<asio::ssl::stream<N>> : std::true_type {};

template <class S>
class StreamT final : public Stream {
 public:
  template <class... A>
  StreamT(const URL& url, const TLSConfig& cfg, decltype(Route::open) opener, A&&... a)
      : s_(std::forward<A>(a)...),
        url_(url),
        watchdog_(s_.get_executor()),
        opener_(std::move(opener)) {
    verify_.cfg = &cfg;
  }

  asio::awaitable<support::Status> open(std::chrono::milliseconds dialTimeout,
                                        SteadyTime deadline) override {
    opening_ = true;
    auto st = co_await openSteps(dialTimeout, deadline);
    opening_ = false;
    watchdog_.cancel();
    if (!st && timedOut_) co_return fail(timedOut_ == 1 ? "dial timeout" : "connect timeout");
    if (!st && closed_ && !timedOut_) co_return fail("connection closed");
    co_return st;
  }

  asio::awaitable<size_t> readSome(asio::mutable_buffer b, support::Error& err) override {
    error_code ec;
    size_t n = co_await s_.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      err = support::Error(ec == asio::error::eof || ec == websocket::error::closed
                               ? "EOF"
                               : "read: " + ec.message());
      co_return 0;
    }
    co_return n;
  }

  asio::awaitable<support::Status> write(asio::const_buffer b) override {
    error_code ec;
    if constexpr (IsWebSocket<S>::value) {
      co_await s_.async_write(b, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(s_, b, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return fail("write: " + ec.message());
    co_return support::Status{};
  }

  void close() override {
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(s_).close(ec);
  }

 private:
  // Arms the watchdog: when it fires during open(), the socket is closed.
  void arm(SteadyTime when, int kind) {
    watchdog_.expires_at(when);
    std::weak_ptr<Stream> weak = weak_from_this();
    watchdog_.async_wait([weak, this, kind](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !opening_) return;
      timedOut_ = kind;
      close();
      resolverCancel_();
    });
  }

  asio::awaitable<support::Status> connectLowest(std::chrono::milliseconds dialTimeout,
                                                 SteadyTime deadline) {
    auto& low = beast::get_lowest_layer(s_);
    error_code ec;
    auto dialEnd = std::min(deadline, std::chrono::steady_clock::now() + dialTimeout);
    arm(dialEnd, 1);
    if constexpr (std::is_same_v<std::decay_t<decltype(low)>, tcp::socket>) {
      if (url_.host.empty()) co_return fail("broker url has no host");
      if (opener_) {
        auto st = co_await openElsewhere(low);
        if (!st) co_return st;
        arm(deadline, 2);
        co_return support::Status{};
      }
      tcp::resolver resolver(s_.get_executor());
      resolverCancel_ = [&resolver] { resolver.cancel(); };
      std::string port = portOf(url_);
      auto results = co_await resolver.async_resolve(url_.host, port,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      resolverCancel_ = [] {};
      if (closed_) co_return fail("connection closed");
      if (ec) co_return fail("dial " + url_.host + ":" + port + ": " + ec.message());
      co_await asio::async_connect(low, results, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("dial " + url_.host + ":" + port + ": " + ec.message());
      low.set_option(tcp::no_delay(true), ec);
    } else {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
      std::string path = url_.path.empty() ? url_.opaque : url_.path;
      if (path.empty()) co_return fail("broker url has no socket path");
      co_await low.async_connect(typename std::decay_t<decltype(low)>::endpoint_type(path),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("dial unix " + path + ": " + ec.message());
#endif
    }
    arm(deadline, 2);
    co_return support::Status{};
  }

  // The opener does not block: it is asked again every few milliseconds, so
  // the watchdog's close ends the wait too.
  asio::awaitable<support::Status> openElsewhere(tcp::socket& low) {
    asio::steady_timer pause(s_.get_executor());
    error_code ec;
    for (;;) {
      auto r = opener_();
      if (r) {
        opener_ = {};  // lets go of the opener's resources; the socket stays open
        if (!*r) co_return fail(r->error());
        low.assign((*r)->ipv6 ? tcp::v6() : tcp::v4(), (*r)->handle, ec);
        if (ec) {
          platform::closeSocket((*r)->handle);
          co_return fail("socket: " + ec.message());
        }
        low.set_option(tcp::no_delay(true), ec);
        co_return support::Status{};
      }
      if (closed_) co_return fail("connection closed");
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return fail("connection closed");
    }
  }

  template <class T>
  asio::awaitable<support::Status> tlsHandshake(T& tls) {
    SSL* ssl = tls.native_handle();
    SSL_set_ex_data(ssl, verifyStateIndex(), &verify_);
    const std::string& host = url_.host;
    if (!isIPLiteral(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
    verify_.host = host;
    error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!verify_.err.empty()) co_return fail(verify_.err);
      long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) co_return fail(std::string("tls: ") + X509_verify_cert_error_string(vr));
      co_return fail("tls handshake: " + ec.message());
    }
    co_return support::Status{};
  }

  asio::awaitable<support::Status> openSteps(std::chrono::milliseconds dialTimeout,
                                             SteadyTime deadline) {
    if (closed_) co_return fail("connection closed");
    auto st = co_await connectLowest(dialTimeout, deadline);
    if (!st) co_return st;
    if constexpr (IsSSL<S>::value) {
      co_return co_await tlsHandshake(s_);
    } else if constexpr (IsWebSocket<S>::value) {
      if constexpr (IsSSL<std::decay_t<decltype(s_.next_layer())>>::value) {
        st = co_await tlsHandshake(s_.next_layer());
        if (!st) co_return st;
      }
      s_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, "mqtt");
      }));
      s_.binary(true);
      std::string host = url_.host;
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      if (!url_.port.empty()) host += ":" + url_.port;
      std::string target = url_.path.empty() ? "/" : url_.path;
      if (!url_.query.empty()) target += "?" + url_.query;
      error_code ec;
      co_await s_.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("websocket handshake: " + ec.message());
    }
    co_return support::Status{};
  }

  S s_;
  URL url_;
  asio::steady_timer watchdog_;
  VerifyState verify_;
  std::function<void()> resolverCancel_ = [] {};
  decltype(Route::open) opener_;
  bool opening_ = false;
  bool closed_ = false;
  int timedOut_ = 0;  // 1: dial, 2: connect
};

}  // namespace

bool isTLSScheme(const std::string& scheme) {
  return scheme == "ssl" || scheme == "tls" || scheme == "mqtts" || scheme == "tcps" ||
         scheme == "mqtt+ssl" || scheme == "wss";
}

std::shared_ptr<asio::ssl::context> makeTLSContext(const TLSConfig&) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  platform::useSystemTrust(c);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, certVerify, nullptr);
  return ctx;
}

std::string portOf(const URL& url) { return url.port.empty() ? defaultPort(url.scheme) : url.port; }

support::Result<std::shared_ptr<Stream>> makeStream(asio::any_io_executor ex, const URL& url,
                                                    const std::shared_ptr<asio::ssl::context>& tls,
                                                    const TLSConfig& cfg,
                                                    decltype(Route::open) opener) {
  const std::string& s = url.scheme;
  using ssl_stream = asio::ssl::stream<tcp::socket>;
  auto& o = opener;
  if (s == "tcp" || s == "mqtt") return std::make_shared<StreamT<tcp::socket>>(url, cfg, o, ex);
  if (s == "ws") return std::make_shared<StreamT<websocket::stream<tcp::socket>>>(url, cfg, o, ex);
  if (s == "wss")
    return std::make_shared<StreamT<websocket::stream<ssl_stream>>>(url, cfg, o, ex, *tls);
  if (isTLSScheme(s)) return std::make_shared<StreamT<ssl_stream>>(url, cfg, o, ex, *tls);
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  if (s == "unix")
    return std::make_shared<StreamT<asio::local::stream_protocol::socket>>(url, cfg, nullptr, ex);
#endif
  return fail("unknown protocol scheme \"" + s + "\"");
}

}  // namespace vdpc::mqtt::client
