// TLS material for tests, made by the openssl command in a directory: a root
// CA, an intermediate, a leaf for "localhost" and 127.0.0.1 signed by the
// intermediate, and two unrelated self-signed certificates.
#pragma once

#include <string>

namespace vdpc::testlib {

struct CertSet {
  std::string dir;
  std::string caCert, caKey;
  std::string interCert, interKey;
  std::string leafCert, leafKey;             // CN=localhost, SAN DNS:localhost, IP:127.0.0.1
  std::string leafChain;                     // leaf then intermediate (PEM)
  std::string elsewhereChain, elsewhereKey;  // like leaf, but only for elsewhere.invalid
  std::string selfCert, selfKey;             // self-signed, CN=broker.invalid
  std::string otherCert, otherKey;           // self-signed, unrelated key
};

// Throws std::runtime_error when openssl fails.
CertSet makeCerts(const std::string& dir);

// SHA-256 of the certificate's SubjectPublicKeyInfo in lower-case hex,
// computed by the openssl command (independent of the agent's code).
std::string spkiPinOf(const std::string& pemCert);
// The certificate in DER bytes.
std::string derOf(const std::string& pemCert);

// Runs a shell command; throws with its output when it fails.
std::string shell(const std::string& cmd);

}  // namespace vdpc::testlib
