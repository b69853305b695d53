#include "mqtt/proxy_route.h"

#include <memory>

#include "http/proxy.h"
#include "http/tunnel.h"
#include "platform/system.h"

namespace vdpc::mqtt {

support::Result<client::Route> brokerRoute(const std::string& scheme, const std::string& host,
                                           const std::string& port,
                                           std::chrono::milliseconds dialTimeout) {
  // Asked for ws and wss alone, as the web requests they are to the system.
  auto system = [&] {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return platform::systemProxy((scheme == "wss" ? "https://" : "http://") + h + ":" + port + "/");
  };
  auto choice = http::chooseProxy(scheme, host, platform::getEnv, system);
  client::Route route;
  route.source = choice.source;
  if (choice.proxy.empty()) return route;
  auto started = http::Tunnel::start(choice.proxy, host, port, dialTimeout);
  if (!started) return support::fail(started.error());
  std::shared_ptr<http::Tunnel> tunnel = std::move(*started);
  route.proxy = tunnel->proxyAddress();
  route.open = [tunnel]() -> std::optional<support::Result<client::OpenedSocket>> {
    auto step = tunnel->step();
    if (!step) return std::nullopt;
    if (!*step) return support::fail(step->error());
    return client::OpenedSocket{(*step)->handle, (*step)->ipv6};
  };
  return route;
}

}  // namespace vdpc::mqtt
