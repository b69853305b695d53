// The machine's proxy through WinHTTP, for programs without proxy variables.
#include "platform/system.h"
#include "platform/windows/proxy_discovery.h"
#include "platform/windows/win.h"

// After windows.h, which it needs.
#include <winhttp.h>

namespace vdpc::platform {
namespace {

using namespace std::chrono_literals;
using win::toUtf8;
using win::toWide;

// A script's answers change when the network does; a lookup that takes longer
// than this sends the request direct rather than hold it (the lookup goes on
// and serves later requests).
constexpr win::DiscoveryTiming kTiming{.keep = 5min, .bound = 3s};

std::string taken(LPWSTR& s) {
  std::string out = s != nullptr ? toUtf8(s) : std::string();
  if (s != nullptr) ::GlobalFree(s);
  s = nullptr;
  return out;
}

std::optional<SystemProxy> staticSetting() {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
  std::string servers = taken(info.lpszProxy), bypass = taken(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || servers.empty()) return std::nullopt;
  return SystemProxy{servers, bypass, SystemProxy::Source::setting};
}

// A service that impersonates nobody reads its own account's settings, which
// are often not configured: discovery alone then, as WinHTTP advises.
win::AutoProxySettings autoSettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
  win::AutoProxySettings out{ie.fAutoDetect != FALSE, taken(ie.lpszAutoConfigUrl)};
  taken(ie.lpszProxy);
  taken(ie.lpszProxyBypass);
  return out;
}

std::optional<SystemProxy> runScript(const std::string& url, const std::string& pacUrl) {
  HINTERNET session = ::WinHttpOpen(L"vellicore-dpc", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  const std::wstring wurl = toWide(url), wpac = toWide(pacUrl);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (pacUrl.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = wpac.c_str();
  }
  // A PAC server inside the domain may ask who the machine is.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  std::optional<SystemProxy> out;
  if (::WinHttpGetProxyForUrl(session, wurl.c_str(), &options, &info)) {
    std::string servers = taken(info.lpszProxy), bypass = taken(info.lpszProxyBypass);
    out = SystemProxy{info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? servers : "", bypass,
                      SystemProxy::Source::script};
  }
  ::WinHttpCloseHandle(session);
  return out;
}

win::ProxyDiscovery& discovery() {
  // Never destroyed: a lookup may still run when the process ends.
  static auto* d = new win::ProxyDiscovery(
      {staticSetting, autoSettings, runScript, [] { return std::chrono::steady_clock::now(); }},
      kTiming);
  return *d;
}

}  // namespace

std::optional<SystemProxy> systemProxy(const std::string& url) { return discovery().proxyFor(url); }

}  // namespace vdpc::platform
