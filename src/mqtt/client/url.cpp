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
  URL u;
  std::string_view rest(text);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool alpha = std::isalpha(static_cast<unsigned char>(c)) != 0;
    bool other = std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (alpha) continue;
    if (other) {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = support::toLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    auto st = parseAuthority(rest.substr(0, slash), u);
    if (!st) return std::unexpected(st.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.starts_with("///")) {
    rest = rest.substr(2);
  }
  auto path = unescape(rest);
  if (!path) return std::unexpected(path.error());
  u.path = *path;
  return u;
}

}  // namespace vdpc::mqtt::client
