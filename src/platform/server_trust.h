// How a TLS client trusts a server: the chain the server presented, checked
// for the host it dialled the way this system checks servers (OpenSSL and the
// distribution's roots on POSIX systems; on Windows the chain engine, which
// fetches roots and missing intermediates on demand and honours roots pushed by
// policy and the Disallowed store). Serves the OpenSSL contexts of the broker
// and of libcurl; a library of its own, so only the packages that speak TLS
// link OpenSSL.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace vdpc::platform {

// Prepares ctx for verifyServer: on POSIX systems, OpenSSL's default roots
// (SSL_CERT_FILE, SSL_CERT_DIR or the distribution's bundle) in its store.
void useSystemTrust(SSL_CTX* ctx);

// Called from a certificate verification callback
// (SSL_CTX_set_cert_verify_callback) on a context prepared by useSystemTrust:
// whether the server is trusted for host, a DNS name or an IP address
// (bracketed or not). A refusal gives the reason and names the issuer of the
// last certificate presented: a proxy that inspects TLS shows there.
support::Status verifyServer(X509_STORE_CTX* x, const std::string& host);

// The certificates the server presented (DER, its own first).
std::vector<std::string> presentedChain(X509_STORE_CTX* x);

}  // namespace vdpc::platform
