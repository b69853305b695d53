#include "platform/server_trust.h"

#include <windows.h>
// Needs windows.h before it.
#include <wincrypt.h>
// After wincrypt.h: these undo its names that clash with theirs (X509_NAME...).
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "platform/server_refusal.h"
#include "platform/windows/win.h"

namespace vdpc::platform {
namespace {

// SSL_EXTRA_CERT_CHAIN_POLICY_PARA's fdwChecks (winhttp.h's name): an IP
// address is matched here, by OpenSSL, instead.
constexpr DWORD kIgnoreNameMismatch = 0x00001000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID

struct StoreClose {
  void operator()(HCERTSTORE s) const { ::CertCloseStore(s, 0); }
};
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { ::CertFreeCertificateContext(c); }
};
struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT c) const { ::CertFreeCertificateChain(c); }
};

std::string reasonOf(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      return "its root is not trusted";
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "no chain to a trusted root";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "not issued for this host name or address";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "expired or not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
    case static_cast<DWORD>(CERT_E_PURPOSE):
      return "not valid for server authentication";
    case static_cast<DWORD>(CERT_E_ROLE):
      return "a certificate is used in the wrong role (CA or end entity)";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "revoked";
    case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
      return "explicitly distrusted (Disallowed store)";
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return "a signature does not verify";
    default: {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
      return std::string("chain policy error ") + hex;
    }
  }
}

}  // namespace

// The chain engine decides; OpenSSL's store stays empty.
void useSystemTrust(SSL_CTX*) {}

// The presented certificates are an extra store for the chain engine, which
// also finds what the server left out (intermediates, roots fetched on demand).
support::Status verifyServer(X509_STORE_CTX* x, const std::string& host) {
  const std::string bare = bareHost(host);
  const bool ip = isIPAddress(bare);
  std::unique_ptr<void, StoreClose> extra(
      ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!extra) return serverRefused(x, host, win::errorText("CertOpenStore", "", ::GetLastError()));
  std::unique_ptr<const CERT_CONTEXT, CertFree> leaf;
  for (const std::string& der : presentedChain(x)) {
    PCCERT_CONTEXT added = nullptr;
    if (!::CertAddEncodedCertificateToStore(extra.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(der.data()),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                            leaf ? nullptr : &added)) {
      return serverRefused(x, host, "a presented certificate cannot be read");
    }
    if (!leaf) leaf.reset(added);
  }
  if (!leaf) return serverRefused(x, host, "no certificate presented");

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf.get(), nullptr, extra.get(), &para, 0, nullptr,
                                 &built)) {
    return serverRefused(x, host, win::errorText("CertGetCertificateChain", "", ::GetLastError()));
  }
  std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(built);

  std::wstring name = win::toWide(bare);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ip ? kIgnoreNameMismatch : 0;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return serverRefused(x, host,
                         win::errorText("CertVerifyCertificateChainPolicy", "", ::GetLastError()));
  }
  DWORD code = status.dwError;
  // Windows refuses a chain that reaches no root; Wine's policy accepts one.
  if (code == 0 && (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN) != 0)
    code = static_cast<DWORD>(CERT_E_CHAINING);
  if (code == 0 && ip && X509_check_ip_asc(X509_STORE_CTX_get0_cert(x), bare.c_str(), 0) != 1)
    code = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
  if (code != 0) return serverRefused(x, host, reasonOf(code));
  return {};
}

}  // namespace vdpc::platform
