#include "mqtt/tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "support/hex.h"

namespace vdpc::mqtt {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes mean this was not one certificate.
  if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    x = nullptr;
  }
  return X509Ptr(x);
}

std::string pinOf(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(n), md, &len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return "";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) support::appendHexByte(out, md[i]);
  return out;
}

}  // namespace

std::string spkiPin(std::string_view derCert) {
  auto x = parse(derCert);
  return x ? pinOf(x.get()) : "";
}

support::Status verifyPins(const std::vector<std::string>& derChain,
                           const std::set<std::string>& pins) {
  X509Ptr prev;
  for (size_t i = 0; i < derChain.size(); ++i) {
    auto cert = parse(derChain[i]);
    if (!cert) break;
    if (prev) {
      // A later certificate counts only when it signed the one before.
      EVP_PKEY* key = X509_get0_pubkey(cert.get());
      if (key == nullptr || X509_verify(prev.get(), key) != 1) break;
    }
    std::string pin = pinOf(cert.get());
    if (!pin.empty() && pins.contains(pin)) return {};
    prev = std::move(cert);
  }
  return support::fail(std::string(kPinMismatch));
}

client::TLSConfig buildTLS(const std::vector<std::string>& pins) {
  client::TLSConfig cfg;
  if (pins.empty()) return cfg;
  std::set<std::string> set(pins.begin(), pins.end());
  cfg.verifyPeer = [set = std::move(set)](const std::vector<std::string>& chain) {
    return verifyPins(chain, set);
  };
  return cfg;
}

}  // namespace vdpc::mqtt
