// An MQTT 3.1.1 client (with fallback to 3.1) that receives messages and
// acknowledges each one (PUBACK, or PUBREC then PUBCOMP for QoS 2) only after
// its callback has returned. It runs
// three threads of its own: network (all I/O and timers), delivery (callbacks,
// one message at a time, in order) and events (connect and loss callbacks);
// engine.h says which thread owns what. It writes no log output; errors reach
// the caller through tokens and callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vdpc::mqtt::client {

using namespace std::chrono_literals;

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool dup = false;
  bool retain = false;
  uint16_t packetID = 0;
};

using MessageHandler = std::function<void(const Message&)>;

// TLS for the TLS schemes; minimum protocol version TLS 1.2 in every case.
struct TLSConfig {
  // When set, the library's own chain and host-name checks are off and this
  // decides alone, given the certificates as the server presented them (DER,
  // the server's own first); an error aborts the handshake with its text.
  // When empty, the system decides whether it trusts the presented chain for
  // the host (platform/server_trust.h).
  std::function<support::Status(const std::vector<std::string>& derChain)> verifyPeer;
};

// Every duration the protocol schedule uses, shortenable for tests.
struct Timings {
  std::chrono::milliseconds keepAlive = 30s;      // also the CONNECT keep-alive (rounded up)
  std::chrono::milliseconds keepAliveCheck = 5s;  // how often idle time is looked at
  std::chrono::milliseconds pingTimeout = 10s;
  std::chrono::milliseconds dialTimeout = 30s;     // network connection
  std::chrono::milliseconds connectTimeout = 30s;  // connection, handshakes, CONNECT/CONNACK
  std::chrono::milliseconds connectRetry = 5s;     // between attempts before the first success
  std::chrono::milliseconds reconnectInitial = 1s;
  std::chrono::milliseconds reconnectMax = 60s;
  std::chrono::milliseconds lossWindow = 6s;     // losses closer than this (+ last wait) repeat
  std::chrono::milliseconds failureReset = 60s;  // failures further apart (+ last wait) restart
};

class ProtocolClient;

// A connected socket that someone else opened, such as a proxy's tunnel.
struct OpenedSocket {
  std::uintptr_t handle = 0;  // the system's socket handle, now the client's
  bool ipv6 = false;
};

// How one attempt reaches the broker.
struct Route {
  // Polled on the network thread (so it must not block) until it gives the
  // connected socket or why there is none; the dial timeout bounds it.
  // Dropping it abandons the opening. Empty: the client dials directly.
  std::function<std::optional<support::Result<OpenedSocket>>()> open;
  std::string proxy;   // for diagnostics: the proxy's host:port, empty when direct
  std::string source;  // for diagnostics: why this way
};

// How one CONNECT at one protocol level ended, for diagnostics. Holds no
// credential.
struct AttemptReport {
  int level = 4;                       // 4: MQTT 3.1.1, 3: MQTT 3.1
  std::optional<uint8_t> connackCode;  // when the broker answered the CONNECT
  std::optional<support::Error> err;   // empty when the connection was accepted
  // The wait before the next attempt, on the last failed try of an attempt.
  std::optional<std::chrono::milliseconds> nextWait;
  std::string proxy, proxySource;  // the route's, when a route was asked for
};

struct Options {
  std::string broker;  // a value without "://" is taken as "tcp://" + value
  std::string clientID;
  std::optional<std::string> username;  // user information in the URL overrides both
  std::optional<std::string> password;
  bool cleanSession = false;
  Timings timings;
  size_t maxPacketSize = 16u << 20;
  std::optional<TLSConfig> tls;  // empty: default checks for TLS schemes
  // Asked before each network connection to a host (every scheme but
  // "unix"), with the port the scheme implies when the URL has none; an error
  // fails the attempt. Empty: always direct.
  std::function<support::Result<Route>(const std::string& scheme, const std::string& host,
                                       const std::string& port)>
      route;
  // Run on the events thread after each successful connection.
  std::function<void(ProtocolClient&)> onConnect;
  // Run on the events thread after a connection was lost (not after
  // disconnect), once a message callback running at the loss has returned.
  std::function<void(ProtocolClient&, const support::Error&)> onConnectionLost;
  // Run on the events thread after each CONNECT at each level.
  std::function<void(const AttemptReport&)> onAttempt;
  // Run on the delivery thread, in the message's turn, for a message over
  // maxPacketSize: its payload was read past, never buffered (the message's
  // payload is empty), and it is acknowledged like any other instead of being
  // run, so that the broker stops sending it. Gets the packet's length.
  std::function<void(const Message&, size_t length)> onOversized;
};

// Completion of an asynchronous request.
class Token {
 public:
  struct State;
  Token() = default;
  explicit Token(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // True when completed within d.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;
  bool done() const;
  // The outcome; only meaningful once done.
  support::Status status() const;

 private:
  std::shared_ptr<State> s_;
};

// The protocol client: one broker, connected and reconnected by itself until
// disconnect(). Not the session (mqtt::Client), which drives it for the agent.
class ProtocolClient {
 public:
  explicit ProtocolClient(Options opt);
  ~ProtocolClient();  // disconnects at once; waits for a running callback to return
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Registers the callback for messages matching filter without subscribing,
  // so messages the broker resends from a stored session right after CONNACK
  // find it. Call before connect().
  void addRoute(std::string filter, MessageHandler handler);
  // Starts connecting; retries every connectRetry until connected or
  // disconnect(). Completes on the first success; fails at once for a broker
  // URL or a credential that cannot be used (a string over the 65,535 bytes
  // MQTT can carry), and when disconnect() comes first.
  Token connect();
  // Completes when SUBACK arrives (an error when the broker refused the
  // filter) or fails when the connection is lost first, or at once for a
  // filter longer than an MQTT string can be.
  Token subscribe(std::string filter, uint8_t qos, MessageHandler handler);
  // Sends DISCONNECT (waiting at most quiesce for it to go out), closes, stops
  // reconnecting. Returns within about quiesce.
  void disconnect(std::chrono::milliseconds quiesce);
  bool connected() const;

  struct Engine;

 private:
  std::unique_ptr<Engine> engine_;
};

// MQTT topic filter matching with "+" and "#".
bool topicMatches(std::string_view filter, std::string_view topic);

}  // namespace vdpc::mqtt::client
