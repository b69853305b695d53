// What the answer of one hop means for the request.
#include "http/hop.h"

namespace vdpc::http {
namespace {

bool isRedirectStatus(long st) {
  return st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
}

}  // namespace

HopOutcome classify(Slot& slot, std::optional<CURLcode> result, Answer& answer,
                    const support::Context& ctx, const std::string& shown) {
  // The proxy's refusal, to a tunnel (CONNECT) or to a request it forwards.
  long connectCode = 0;
  curl_easy_getinfo(slot.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (!slot.proxyHost.empty() && (connectCode == 407 || answer.status == 407)) {
    return support::Error(shown + ": proxy authentication required by " + slot.proxyHost);
  }
  if (!answer.headersDone) {
    if (!result) return support::Error::wrap(shown, ctx.err());
    if (!slot.tlsRefusal.empty()) return support::Error(shown + ": " + slot.tlsRefusal);
    std::string why = slot.errbuf[0] ? slot.errbuf : curl_easy_strerror(*result);
    return support::Error(shown + ": " + why);
  }
  // A body dropped on purpose still leaves a redirect usable.
  const bool complete = result && (*result == CURLE_OK || answer.drained);
  char* location = nullptr;
  curl_easy_getinfo(slot.easy, CURLINFO_REDIRECT_URL, &location);
  if (complete && location != nullptr && isRedirectStatus(answer.status)) {
    return Redirect{answer.status, location};
  }
  return Response{answer.status, std::move(answer.kept)};
}

}  // namespace vdpc::http
