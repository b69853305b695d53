// The certificate authorities this system trusts, for the TLS contexts the
// agent builds (the broker's and libcurl's). A library of its own, so only the
// packages that speak TLS link OpenSSL.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace vdpc::platform {

// Makes ctx verify peers against the system's trusted roots: OpenSSL's default
// locations on POSIX systems; on Windows the ROOT store as the running account
// sees it (its own and the machine's), certificates restricted to other uses
// than server authentication left out. Whatever cannot be read is left out, so
// a failure here makes verification fail, never pass.
void useSystemRoots(SSL_CTX* ctx);

}  // namespace vdpc::platform
