#include "support/uri.h"

#include "support/hex.h"
#include "support/text.h"

namespace vdpc::support {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isNonASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Every character is allowed by `ok` or starts a "%" HEXDIG HEXDIG escape.
template <class Pred>
bool allOf(std::string_view s, Pred ok) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!ok(s[i])) {
      return false;
    }
  }
  return true;
}

bool validEscapes(std::string_view s) {
  return allOf(s, [](char) { return true; });
}

bool isRegNameChar(char c) { return isUnreserved(c) || isSubDelim(c) || isNonASCII(c); }
bool isUserinfoChar(char c) { return isRegNameChar(c) || c == ':'; }
bool isPathChar(char c) { return isUserinfoChar(c) || c == '@' || c == '/'; }
bool isQueryChar(char c) { return isPathChar(c) || c == '?'; }

bool validIPv4(std::string_view s) { return parseIPv4(s).has_value(); }

// IPv6address of RFC 3986: eight 16-bit groups, one "::" for a run of zero
// groups, and an IPv4 address in place of the last two.
bool validIPv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  if (s.starts_with("::")) {
    elided = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && isHexDigit(s[n])) ++n;
    if (n < s.size() && s[n] == '.') {
      if (!validIPv4(s)) return false;
      groups += 2;
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.starts_with("::")) {
      if (elided) return false;
      elided = true;
      s.remove_prefix(2);
    } else if (s[0] == ':') {
      s.remove_prefix(1);
      if (s.empty()) return false;
    } else {
      return false;
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

// IP-literal = "[" ( IPv6address / IPvFuture ) "]", with the zone of RFC 6874.
bool validIPLiteral(std::string_view s) {
  if (s.starts_with("v") || s.starts_with("V")) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (char c : s.substr(1, dot - 1))
      if (!isHexDigit(c)) return false;
    for (char c : s.substr(dot + 1))
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    return true;
  }
  std::string_view zone;
  if (size_t pct = s.find("%25"); pct != std::string_view::npos) {
    zone = s.substr(pct + 3);
    s = s.substr(0, pct);
    if (zone.empty() || !allOf(zone, isUnreserved)) return false;
  }
  return validIPv6(s);
}

Status parseAuthority(std::string_view auth, URIRef& u) {
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    if (!allOf(info, isUserinfoChar)) return fail("invalid user information");
    u.userinfo = std::string(info);
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth;
  std::optional<std::string_view> port;
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = auth.substr(0, close + 1);
    if (!validIPLiteral(host.substr(1, host.size() - 2))) return fail("invalid IP literal host");
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("invalid character after host");
      port = rest.substr(1);
    }
  } else {
    size_t colon = auth.find(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
    if (!allOf(host, isRegNameChar)) return fail("invalid character in host");
  }
  if (port) {
    for (char c : *port)
      if (!isDigit(c)) return fail("invalid port after host");
    u.port = std::string(*port);
  }
  u.host = std::string(host);
  u.hasAuthority = true;
  return {};
}

}  // namespace

URIParts splitURIRef(std::string_view text) {
  URIParts p;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), before the first ":"
  // that comes ahead of any "/" or "?".
  size_t colon = rest.find_first_of(":/?");
  if (colon != std::string_view::npos && rest[colon] == ':') {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = !scheme.empty() && isAlpha(scheme[0]);
    for (char c : scheme) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) {
      p.schemeError = scheme.empty() ? "missing protocol scheme"
                                     : "first path segment in URL cannot contain colon";
      return p;
    }
    p.scheme = scheme;
    rest = rest.substr(colon + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    p.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  p.path = rest;
  return p;
}

Result<URIRef> parseURIRef(std::string_view text) {
  if (hasControlASCII(text)) return fail("invalid control character in URL");
  URIParts p = splitURIRef(text);
  URIRef u;
  if (p.fragment) {
    if (!validEscapes(*p.fragment)) return fail("invalid URL escape in fragment");
    u.fragment = std::string(*p.fragment);
  }
  if (p.schemeError != nullptr) return fail(p.schemeError);
  u.scheme = toLowerASCII(p.scheme);
  if (p.query) u.query = std::string(*p.query);
  if (p.authority) {
    if (auto st = parseAuthority(*p.authority, u); !st) return fail(st.error());
  }
  if (!validEscapes(p.path)) return fail("invalid URL escape in path");
  u.path = std::string(p.path);
  return u;
}

Status checkURIChars(const URIRef& u) {
  if (!allOf(u.path, isPathChar)) return fail("invalid character in path");
  if (u.query && !allOf(*u.query, isQueryChar)) return fail("invalid character in query");
  if (u.fragment && !allOf(*u.fragment, isQueryChar)) return fail("invalid character in fragment");
  return {};
}

std::expected<std::string, size_t> percentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(i);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i] == '+' && plus == Plus::Blank ? ' ' : s[i]);
    }
  }
  return out;
}

std::optional<uint32_t> parseIPv4(std::string_view s, LeadingZeros zeros) {
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && n < 3 && isDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > 255) return std::nullopt;
    if (n > 1 && s[0] == '0' && zeros == LeadingZeros::Refused) return std::nullopt;
    out = (out << 8) | v;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::string trimTrailingSlashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string withoutUserinfo(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start || end == start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string maskPassword(const std::string& text) {
  // The last "@" bounds the user information even when an unescaped "/" or "?"
  // sits in the password; masking too much beats showing a secret.
  // A "://" further on, in a path or query, is no scheme: "//u:pw@h/a://b".
  size_t scheme = text.find("://");
  size_t start = scheme != std::string::npos && scheme < text.find('/') ? scheme + 3
                 : text.starts_with("//")                               ? 2
                                                                        : 0;
  size_t at = text.rfind('@');
  if (at == std::string::npos || at < start) return text;
  size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "xxxxx" + text.substr(at);
}

}  // namespace vdpc::support
