#include "http/url.h"

#include <curl/curl.h>

#include <memory>

#include "support/text.h"
#include "support/uri.h"

namespace vdpc::http {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, p, &s, flags) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

support::Error parseError(const std::string& url, const std::string& why) {
  return support::Error("parse \"" + support::withoutUserinfo(url) + "\": " + why);
}

}  // namespace

support::Status checkURL(const std::string& url) {
  auto u = support::parseURIRef(url);
  if (u) {
    if (auto ok = support::checkURIChars(*u); !ok) u = support::fail(ok.error());
  }
  if (!u) return support::fail(parseError(url, u.error().text()));
  return {};
}

support::Result<Origin> parseOrigin(const std::string& url) {
  auto ref = support::parseURIRef(url);
  if (!ref) return support::fail(parseError(url, ref.error().text()));
  const std::string scheme = ref->scheme;
  if (scheme != "http" && scheme != "https") {
    return support::fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (ref->host.empty()) return support::fail("no host in URL");
  URLHandle u(curl_url());
  if (!u) return support::fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return support::fail(parseError(url, curl_url_strerror(rc)));
  return Origin{scheme, support::toLowerASCII(part(u.get(), CURLUPART_HOST)),
                part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

}  // namespace vdpc::http
