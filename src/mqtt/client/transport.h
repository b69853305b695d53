// Byte streams to a broker, one per URL scheme: TCP, TLS, WebSocket (plain and
// TLS, subprotocol "mqtt", binary frames) and local sockets. Internal to the
// client; with engine.h, the library's only headers that pull in Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/client/client.h"
#include "mqtt/client/url.h"
#include "support/error.h"

namespace boost::asio::ssl {
class context;
}

namespace vdpc::mqtt::client {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  virtual ~Stream() = default;
  // Resolves, connects and runs the TLS and WebSocket handshakes. The network
  // connection must be up within dialTimeout, everything by deadline.
  virtual asio::awaitable<support::Status> open(std::chrono::milliseconds dialTimeout,
                                                SteadyTime deadline) = 0;
  // Bytes read, or 0 with an error (end of stream included).
  virtual asio::awaitable<size_t> readSome(asio::mutable_buffer b, support::Error& err) = 0;
  virtual asio::awaitable<support::Status> write(asio::const_buffer b) = 0;
  // Aborts pending and later operations; safe to call more than once.
  virtual void close() = 0;
};

// The TLS settings of one client, built once, used for every attempt.
std::shared_ptr<asio::ssl::context> makeTLSContext(const TLSConfig& cfg);

// An unopened stream for the URL's scheme, or the error for a scheme or
// address the client cannot use. With a route's opener, its network
// connection comes from there instead of a dial.
support::Result<std::shared_ptr<Stream>> makeStream(asio::any_io_executor ex, const URL& url,
                                                    const std::shared_ptr<asio::ssl::context>& tls,
                                                    const TLSConfig& tlsConfig,
                                                    decltype(Route::open) opener = {});

// The port the URL names, or its scheme's default.
std::string portOf(const URL& url);

// True for the schemes that run over TLS.
bool isTLSScheme(const std::string& scheme);

}  // namespace vdpc::mqtt::client
