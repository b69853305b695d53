#include <optional>

#include "enroll/enroll.h"
#include "support/text.h"
#include "support/uri.h"

namespace vdpc::enroll {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query key or value, "+" read as a blank; nullopt on a
// bad escape.
std::optional<std::string> unescape(std::string_view s) {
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
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

support::Result<Payload> ParseQR(std::string_view text) {
  auto u = support::parseURIRef(support::trimSpace(text));
  if (!u) return support::wrapped("bad QR url", u.error());
  if (u->scheme != "vellicore" || !u->hasAuthority || u->host != "enroll" || u->port) {
    return support::fail("QR is not vellicore://enroll");
  }
  std::optional<std::string> code, token, api;
  std::string_view q = u->query ? std::string_view(*u->query) : std::string_view();
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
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
