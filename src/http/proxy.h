// Which proxy an endpoint goes through, REST and MQTT alike: the standard
// variables when any of them is set, else the machine's own setting (on
// Windows, WinHTTP's).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/system.h"

namespace vdpc::http {

// The proxy for one endpoint and why it was chosen.
struct ProxyChoice {
  // The proxy's URL as configured, credentials included: never show it
  // (showProxy gives what may be shown). Empty: go direct.
  std::string proxy;
  // Why: the variable's name ("HTTPS_PROXY", "all_proxy"...), "system setting",
  // "system proxy script", "NO_PROXY", "system bypass list", or "none" (no
  // proxy applies).
  std::string source;
  bool operator==(const ProxyChoice&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The system's answer for the endpoint, asked only when it is needed: on
// Windows it may run a proxy script.
using SystemLookup = std::function<std::optional<platform::SystemProxy>()>;

// For an endpoint of scheme (lower case) and host. The variables, each read in
// upper case, else in lower case, follow curl: "https" and "wss" use
// HTTPS_PROXY, "http" and "ws" HTTP_PROXY, each falling back to ALL_PROXY; the
// broker's other schemes use ALL_PROXY; "unix" never goes through a proxy.
// NO_PROXY (comma or blank separated) excludes "*" everything, a name and its
// subdomains (a leading dot changes nothing), an IP address, or an IPv4 range
// in CIDR form; no regard to case. Only when none of the variables is set,
// not even empty, does the system's setting apply, to "http"/"ws" and
// "https"/"wss" alone: its entry for the scheme (or its one entry for all),
// unless the host matches its bypass list ("<local>": a name without a dot;
// "*" stands for any run of characters).
ProxyChoice chooseProxy(const std::string& scheme, const std::string& host, const EnvLookup& env,
                        const SystemLookup& system);

// Whether NO_PROXY's list excludes host.
bool noProxyMatches(const std::string& list, const std::string& host);

// The proxy as it may be shown, from one reading of its URL: no scheme, no
// credentials; both "(unreadable proxy address)" when it does not parse.
struct ProxyShown {
  // "host:port", the port libcurl's default (1080, 443 for https://) when none
  // is written.
  std::string address;
  std::string host;  // the host alone, for messages
};
ProxyShown showProxy(const std::string& proxyURL);

}  // namespace vdpc::http
