#include "platform/trust_roots.h"

#include <windows.h>
// Needs windows.h before it.
#include <wincrypt.h>
// After wincrypt.h: these undo its names that clash with theirs (X509_NAME...).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>
#include <vector>

namespace vdpc::platform {

namespace {

// A certificate whose enhanced key usage names purposes, none of them server
// authentication, is not for TLS servers. No extension means any purpose.
bool forServerAuth(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  // No usage listed: valid for every purpose; none at all (error set): for none.
  if (usage->cUsageIdentifier == 0)
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

}  // namespace

void useSystemRoots(SSL_CTX* ctx) {
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    if (!forServerAuth(c)) continue;
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(trusted, x);  // a duplicate is refused harmlessly
    X509_free(x);
  }
  ERR_clear_error();
  ::CertCloseStore(store, 0);
}

}  // namespace vdpc::platform
