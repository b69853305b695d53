#include "mqtt/client/url.h"

#include <cctype>

#include "support/text.h"
#include "support/uri.h"

namespace vdpc::mqtt::client {
namespace {

using support::fail;

support::Result<std::string> unescape(std::string_view s) {
  auto out = support::percentDecode(s);
  if (!out) return fail("invalid URL escape \"" + std::string(s.substr(out.error(), 3)) + "\"");
  return *out;
}

support::Status parseAuthority(std::string_view auth, URL& u) {
  auto at = auth.rfind('@');
  std::string_view host = auth;
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    host = auth.substr(at + 1);
    auto colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return fail("net/url: invalid userinfo");
    u.username = *user;
    if (colon != std::string_view::npos) {
      auto pw = unescape(info.substr(colon + 1));
      if (!pw) return fail("net/url: invalid userinfo");
      u.password = *pw;
    }
  }
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(host.substr(1, close - 1));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("invalid port \"" + std::string(rest) + "\" after host");
      port = rest.substr(1);
    }
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    auto h = unescape(host);
    if (!h) return std::unexpected(h.error());
    u.host = *h;
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return fail("invalid port \":" + std::string(port) + "\" after host");
  u.port = std::string(port);
  return {};
}

}  // namespace

support::Result<URL> parseURL(const std::string& text) {
  if (support::hasControlASCII(text)) return fail("net/url: invalid control character in URL");
  support::URIParts p = support::splitURIRef(text);
  if (p.schemeError != nullptr) return fail(p.schemeError);
  URL u;
  u.scheme = support::toLowerASCII(p.scheme);
  u.query = std::string(p.query.value_or(""));
  u.fragment = std::string(p.fragment.value_or(""));
  // "scheme:" and a path not starting with "/": an opaque part, not decoded.
  if (!u.scheme.empty() && !p.authority && !p.path.starts_with("/")) {
    u.opaque = std::string(p.path);
    return u;
  }
  if (p.authority) {
    if (auto st = parseAuthority(*p.authority, u); !st) return std::unexpected(st.error());
  }
  auto path = unescape(p.path);
  if (!path) return std::unexpected(path.error());
  u.path = *path;
  return u;
}

}  // namespace vdpc::mqtt::client
