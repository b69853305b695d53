#include <optional>
#include <vector>

#include "enroll/enroll.h"
#include "support/text.h"

namespace vdpc::enroll {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" is a blank only in the query. nullopt on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

struct Parsed {
  std::string scheme;
  bool hasAuthority = false;
  std::string host;  // host and port as written, user information removed
  std::string query;
};

support::Result<Parsed> parseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return support::fail("invalid control character in URL");
  }
  Parsed p;
  std::string_view rest = s;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), false)) {
      return support::fail("invalid URL escape in fragment");
    }
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, digits, "+", "-", "." before the first ":", starting with a letter.
  size_t colon = rest.find_first_of(":/?");
  if (colon != std::string_view::npos && rest[colon] == ':') {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return support::fail("missing protocol scheme");
    bool ok = isAlpha(scheme[0]);
    for (char c : scheme) {
      ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    }
    if (!ok) return support::fail("first path segment in URL cannot contain colon");
    p.scheme = support::toLowerASCII(scheme);
    rest = rest.substr(colon + 1);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    p.hasAuthority = true;
    p.host = std::string(authority);
  }
  if (!unescape(path, false)) return support::fail("invalid URL escape in path");
  return p;
}

}  // namespace

support::Result<Payload> ParseQR(std::string_view text) {
  auto u = parseURL(support::trimSpace(text));
  if (!u) return support::wrapped("bad QR url", u.error());
  if (u->scheme != "vellicore" || !u->hasAuthority || u->host != "enroll") {
    return support::fail("QR is not vellicore://enroll");
  }
  std::optional<std::string> code, token, api;
  std::string_view q = u->query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    // The first value of a key wins.
    std::optional<std::string>* slot = *key == "code"    ? &code
                                       : *key == "token" ? &token
                                       : *key == "api"   ? &api
                                                         : nullptr;
    if (slot != nullptr && !*slot) *slot = std::move(*value);
  }
  if (!code || code->empty() || !token || token->empty()) {
    return support::fail("QR missing code or token");
  }
  return Payload{*code, *token, api.value_or("")};
}

}  // namespace vdpc::enroll
