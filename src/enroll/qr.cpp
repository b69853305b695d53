#include <optional>

#include "enroll/enroll.h"
#include "support/text.h"
#include "support/uri.h"

namespace vdpc::enroll {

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
    // A key or value with a bad escape drops the pair.
    auto key = support::percentDecode(pair.substr(0, eq), support::Plus::Blank);
    auto value = support::percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
        support::Plus::Blank);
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
