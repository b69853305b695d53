#include "platform/trust_roots.h"

#include <openssl/ssl.h>

namespace vdpc::platform {

// OpenSSL's defaults are the distribution's bundle (and SSL_CERT_FILE/SSL_CERT_DIR).
void useSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

}  // namespace vdpc::platform
