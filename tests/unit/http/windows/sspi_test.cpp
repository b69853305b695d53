// The Windows build's libcurl answers proxies as the account it runs as.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "http/proxy_auth.h"

namespace vdpc::http {
namespace {

TEST(Sspi, LibcurlHasNegotiateAndNtlmThroughSspi) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(v->features & CURL_VERSION_SSPI, 0) << "SSPI";
  EXPECT_NE(v->features & CURL_VERSION_SPNEGO, 0) << "Negotiate";
  EXPECT_NE(v->features & CURL_VERSION_NTLM, 0) << "NTLM";
  EXPECT_NE(v->features & CURL_VERSION_KERBEROS5, 0) << "Kerberos";
  EXPECT_TRUE(sspiAvailable());
}

}  // namespace
}  // namespace vdpc::http
