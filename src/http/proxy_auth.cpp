#include "http/proxy_auth.h"

#include <curl/curl.h>

namespace vdpc::http {

bool sspiAvailable() {
  static const bool has = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSPI) != 0;
  return has;
}

bool answersAsAccount(const std::string& proxy, bool sspi) {
  if (!sspi || proxy.empty()) return false;
  const size_t scheme = proxy.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = proxy.find_first_of("/?#", start);
  const size_t at = proxy.find('@', start);
  return at == std::string::npos || (end != std::string::npos && at > end);
}

}  // namespace vdpc::http
