#include "http/proxy.h"

#include <string_view>
#include <vector>

#include "support/text.h"

namespace vdpc::http {

namespace {

constexpr const char* kVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                      "http_proxy",  "NO_PROXY",    "no_proxy"};

std::string envAny(const EnvLookup& env, const char* upper, const char* lower) {
  auto v = env(upper);
  if (v && !v->empty()) return *v;
  v = env(lower);
  return v ? *v : std::string();
}

// WinHTTP lists are separated by semicolons or white space.
std::vector<std::string> entries(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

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

bool bypassed(const std::string& bypass, const std::string& host) {
  const std::string h = support::toLowerASCII(host);
  for (const std::string& e : entries(bypass)) {
    const std::string pattern = support::toLowerASCII(e);
    if (pattern == "<local>" ? h.find('.') == std::string::npos : globMatch(pattern, h)) {
      return true;
    }
  }
  return false;
}

std::string serverFor(const std::string& servers, const std::string& scheme) {
  std::string any;
  for (const std::string& e : entries(servers)) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) {
      if (any.empty()) any = e;
    } else if (support::toLowerASCII(e.substr(0, eq)) == scheme) {
      return e.substr(eq + 1);
    }
  }
  return any;
}

}  // namespace

ProxyChoice chooseProxy(const std::string& scheme, const std::string& host, const EnvLookup& env,
                        const SystemLookup& system) {
  bool anySet = false;
  for (const char* name : kVariables) anySet = anySet || env(name).has_value();
  if (anySet) {
    return {scheme == "https" ? envAny(env, "HTTPS_PROXY", "https_proxy")
                              : envAny(env, "HTTP_PROXY", "http_proxy"),
            envAny(env, "NO_PROXY", "no_proxy")};
  }
  const auto setting = system();
  if (!setting || bypassed(setting->bypass, host)) return {};
  return {serverFor(setting->servers, scheme), ""};
}

}  // namespace vdpc::http
