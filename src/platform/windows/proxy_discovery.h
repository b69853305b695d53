// How the machine's proxy for a URL is decided on Windows: the static WinHTTP
// setting, else the account's auto-config URL, then automatic discovery, with
// the script's answers kept a while per origin and a slow or failed lookup
// taken as "direct". The WinHTTP calls are a seam (system_proxy.cpp gives the
// real ones); nothing here needs Windows, so its tests run on every build.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system.h"

namespace vdpc::platform::win {

// The account's automatic proxy settings (Internet Options, or group policy).
struct AutoProxySettings {
  bool autoDetect = true;     // WPAD: the PAC file's URL found by DHCP or DNS
  std::string autoConfigUrl;  // a PAC file's URL named by the administrator
  bool operator==(const AutoProxySettings&) const = default;
};

struct ProxyApi {
  // The static setting (`netsh winhttp set proxy`); none when it says direct.
  std::function<std::optional<SystemProxy>()> staticSetting;
  // This account's settings; when it has none (a service account that nobody
  // configured), discovery alone.
  std::function<AutoProxySettings()> autoSettings;
  // Runs the proxy script for url: from pacUrl, or from the one discovery
  // finds when pacUrl is empty. Its answer (servers empty: direct), or none
  // when no script could be had or run.
  std::function<std::optional<SystemProxy>(const std::string& url, const std::string& pacUrl)>
      runScript;
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct DiscoveryTiming {
  std::chrono::steady_clock::duration keep;   // how long an origin's answer is kept
  std::chrono::steady_clock::duration bound;  // how long a request waits for a lookup
};

// "scheme://host:port" of an http or https URL, in lower case, the default
// port filled in; what answers are kept under. Empty for anything else.
std::string proxyOrigin(const std::string& url);

class ProxyDiscovery {
 public:
  ProxyDiscovery(ProxyApi api, DiscoveryTiming timing);

  // Safe from several threads. A lookup that outlasts the bound goes on in
  // the background: this request and the next ones go direct until it ends,
  // then its answer serves.
  std::optional<SystemProxy> proxyFor(const std::string& url);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with lookups still running
};

}  // namespace vdpc::platform::win
