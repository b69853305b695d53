// A TCP connection to a host through an HTTP proxy's CONNECT tunnel, opened by
// libcurl (so every proxy authentication it has serves), then handed over as
// a plain socket: what runs inside (TLS, MQTT, WebSocket) is the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/error.h"

namespace vdpc::http {

struct TunnelSocket {
  std::uintptr_t handle = 0;  // the system's socket handle, now the caller's to close
  bool ipv6 = false;          // the address family of the connection to the proxy
};

class Tunnel {
 public:
  // Starts the tunnel to host:port through proxyURL (http:// or no scheme).
  // The whole exchange is bounded by timeout; libcurl bounds the proxy's
  // answer in size.
  static support::Result<std::unique_ptr<Tunnel>> start(const std::string& proxyURL,
                                                        const std::string& host,
                                                        const std::string& port,
                                                        std::chrono::milliseconds timeout);
  ~Tunnel();  // abandons an unfinished tunnel and closes its socket
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Moves the exchange on without blocking: nullopt while it goes on, then
  // the socket, or the error: "proxy authentication required by <host>: <status
  // line>" for a 407 left unanswered, "proxy <host:port> refused the tunnel:
  // <status line>" for any other refusal, or "proxy <host:port>: <reason>".
  // Never holds a credential.
  std::optional<support::Result<TunnelSocket>> step();

  // The proxy's "host:port" as it may be shown (showProxy's address).
  const std::string& proxyAddress() const;

  struct State;

 private:
  explicit Tunnel(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vdpc::http
