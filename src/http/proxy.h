// Which proxy a request goes through: the standard variables when any of them
// is set, else the machine's own setting (on Windows, WinHTTP's).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/system.h"

namespace vdpc::http {

// What libcurl is told: proxy "" goes direct; noProxy lists hosts that skip it.
struct ProxyChoice {
  std::string proxy;
  std::string noProxy;
  bool operator==(const ProxyChoice&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The system's answer for the request, asked only when it is needed: on
// Windows it may run a proxy script.
using SystemLookup = std::function<std::optional<platform::SystemProxy>()>;

// For a request to scheme ("http" or "https") and host. HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY are read in upper case, else lower case. Only when
// none of the six is set, not even empty, does the system's setting apply: its entry for the
// scheme (or its one entry for all), unless the host matches its bypass list
// ("<local>": a name without a dot; "*" stands for any run of characters;
// no regard to case).
ProxyChoice chooseProxy(const std::string& scheme, const std::string& host, const EnvLookup& env,
                        const SystemLookup& system);

}  // namespace vdpc::http
