// The text of a refused server, the same on every system. Internal to the
// implementations of server_trust.h.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace vdpc::platform {

// "server certificate for <host> refused: <reason>; the last certificate
// presented was issued by "<issuer>"".
std::unexpected<support::Error> serverRefused(X509_STORE_CTX* x, const std::string& host,
                                              std::string_view reason);

// host without the brackets of an IPv6 literal.
std::string bareHost(const std::string& host);

// Whether host is an IPv4 or IPv6 literal (bare).
bool isIPAddress(const std::string& host);

}  // namespace vdpc::platform
