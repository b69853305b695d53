#include "http/proxy.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/text.h"
#include "support/uri.h"

namespace vdpc::http {

namespace {

constexpr const char* kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                      "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

// The variable's value (upper case first) and the name it was read under;
// nullopt when neither spelling holds a value.
std::optional<std::pair<std::string, std::string>> envAny(const EnvLookup& env,
                                                          const std::string& upper) {
  for (const std::string& name : {upper, support::toLowerASCII(upper)}) {
    auto v = env(name);
    if (v && !v->empty()) return std::make_pair(*v, name);
  }
  return std::nullopt;
}

std::vector<std::string> entries(std::string_view list, std::string_view separators) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (separators.find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// WinHTTP lists are separated by semicolons or white space.
std::vector<std::string> winEntries(std::string_view list) { return entries(list, "; \t\r\n"); }

// Glob with "*" only, both sides already in lower case.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool systemBypassed(const std::string& bypass, const std::string& host) {
  const std::string h = support::toLowerASCII(host);
  for (const std::string& e : winEntries(bypass)) {
    const std::string pattern = support::toLowerASCII(e);
    if (pattern == "<local>" ? h.find('.') == std::string::npos : globMatch(pattern, h)) {
      return true;
    }
  }
  return false;
}

std::string serverFor(const std::string& servers, const std::string& scheme) {
  std::string any;
  for (const std::string& e : winEntries(servers)) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) {
      if (any.empty()) any = e;
    } else if (support::toLowerASCII(e.substr(0, eq)) == scheme) {
      return e.substr(eq + 1);
    }
  }
  return any;
}

std::optional<uint32_t> ipv4(std::string_view s) {
  return support::parseIPv4(s, support::LeadingZeros::Allowed);
}

bool cidrMatch(std::string_view entry, std::string_view host) {
  size_t slash = entry.find('/');
  auto h = ipv4(host);
  auto net = ipv4(entry.substr(0, slash));
  if (!h || !net) return false;
  int bits = 32;
  if (slash != std::string_view::npos) {
    std::string_view b = entry.substr(slash + 1);
    if (b.empty() || b.size() > 2) return false;
    bits = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return false;
  }
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (*h & mask) == (*net & mask);
}

std::string stripBrackets(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

const char* variableFor(const std::string& scheme) {
  if (scheme == "https" || scheme == "wss") return "HTTPS_PROXY";
  if (scheme == "http" || scheme == "ws") return "HTTP_PROXY";
  return nullptr;
}

}  // namespace

bool noProxyMatches(const std::string& list, const std::string& host) {
  std::string h = stripBrackets(support::toLowerASCII(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (std::string e : entries(support::toLowerASCII(list), ", \t\r\n")) {
    if (e == "*") return true;
    e = stripBrackets(e);
    if (e.find('/') != std::string::npos || ipv4(e)) {
      if (cidrMatch(e, h)) return true;
      continue;
    }
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (e.empty()) continue;
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

ProxyChoice chooseProxy(const std::string& scheme, const std::string& host, const EnvLookup& env,
                        const SystemLookup& system) {
  if (scheme == "unix") return {"", "none"};
  bool anySet = false;
  for (const char* name : kVariables) anySet = anySet || env(name).has_value();
  const char* specific = variableFor(scheme);
  if (anySet) {
    auto v = specific ? envAny(env, specific) : std::nullopt;
    if (!v) v = envAny(env, "ALL_PROXY");
    if (!v) return {"", "none"};
    auto no = envAny(env, "NO_PROXY");
    if (no && noProxyMatches(no->first, host)) return {"", no->second};
    return {v->first, v->second};
  }
  if (specific == nullptr) return {"", "none"};
  const auto setting = system();
  if (!setting) return {"", "none"};
  if (systemBypassed(setting->bypass, host)) return {"", "system bypass list"};
  std::string server = serverFor(setting->servers, scheme == "wss"  ? "https"
                                                   : scheme == "ws" ? "http"
                                                                    : scheme);
  if (server.empty()) return {"", "none"};
  return {server, setting->source == platform::SystemProxy::Source::script ? "system proxy script"
                                                                           : "system setting"};
}

namespace {

// A proxy written without a scheme is an HTTP proxy, as for libcurl.
std::optional<support::URIRef> parseProxy(const std::string& proxyURL) {
  std::string text = proxyURL.find("://") == std::string::npos ? "http://" + proxyURL : proxyURL;
  auto ref = support::parseURIRef(text);
  if (!ref || ref->host.empty()) return std::nullopt;
  return *ref;
}

constexpr const char* kUnreadable = "(unreadable proxy address)";

}  // namespace

ProxyShown showProxy(const std::string& proxyURL) {
  auto ref = parseProxy(proxyURL);
  if (!ref) return {kUnreadable, kUnreadable};
  std::string port = ref->port && !ref->port->empty() ? *ref->port
                     : ref->scheme == "https"         ? "443"
                                                      : "1080";
  return {ref->host + ":" + port, ref->host};
}

}  // namespace vdpc::http
