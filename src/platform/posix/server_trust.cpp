#include "platform/server_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/server_refusal.h"

namespace vdpc::platform {

void useSystemTrust(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

support::Status verifyServer(X509_STORE_CTX* x, const std::string& host) {
  const std::string bare = bareHost(host);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(x);
  if (isIPAddress(bare)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size());
  }
  if (X509_verify_cert(x) == 1) return {};
  return serverRefused(x, host, X509_verify_cert_error_string(X509_STORE_CTX_get_error(x)));
}

}  // namespace vdpc::platform
