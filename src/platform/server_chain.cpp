// What both implementations of server_trust.h share: the presented chain and
// the text of a refusal.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/server_refusal.h"
#include "platform/server_trust.h"

namespace vdpc::platform {
namespace {

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// RFC 2253 order and escapes, UTF-8 kept as it is.
std::string nameText(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return "";
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data != nullptr && n > 0 ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  return out;
}

}  // namespace

std::vector<std::string> presentedChain(X509_STORE_CTX* x) {
  std::vector<std::string> chain;
  STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(x);
  for (int i = 0; sk != nullptr && i < sk_X509_num(sk); ++i) {
    std::string der = derOf(sk_X509_value(sk, i));
    if (der.empty()) break;
    chain.push_back(std::move(der));
  }
  if (chain.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(x)) {
      std::string der = derOf(leaf);
      if (!der.empty()) chain.push_back(std::move(der));
    }
  }
  return chain;
}

std::unexpected<support::Error> serverRefused(X509_STORE_CTX* x, const std::string& host,
                                              std::string_view reason) {
  STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(x);
  X509* top = sk != nullptr && sk_X509_num(sk) > 0 ? sk_X509_value(sk, sk_X509_num(sk) - 1)
                                                   : X509_STORE_CTX_get0_cert(x);
  std::string text = "server certificate for " + host + " refused: " + std::string(reason);
  if (top != nullptr) {
    text += "; the last certificate presented was issued by \"" +
            nameText(X509_get_issuer_name(top)) + "\"";
  }
  return support::fail(std::move(text));
}

std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool isIPAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

}  // namespace vdpc::platform
