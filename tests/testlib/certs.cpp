/*
 * Makes throwaway TLS material by running openssl through a shell and hands back the paths of the
 * results. makeCerts() first writes the extension files, then makes the six keys, then signs from
 * the root down, since each signature needs the issuer's certificate and key on disk. The
 * remaining functions turn a finished certificate into a pin or into DER. They all run openssl
 * through shell(), which turns a non-zero exit into an exception.
 */
#include "certs.h"

#include <cstdio>
#include <stdexcept>

#include "child.h"

namespace vdpc::testlib {

std::string shell(const std::string& cmd) {
  // The subshell puts the whole of cmd under one redirection, so the errors of each command in a
  // chain reach the exception text too.
  std::string full = "(" + cmd + ") 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed: " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) throw std::runtime_error("command failed: " + cmd + "\n" + out);
  return out;
}

CertSet makeCerts(const std::string& dir) {
  CertSet c;
  c.dir = dir;
  auto f = [&](const char* name) { return dir + "/" + name; };
  c.caCert = f("ca.pem");
  c.caKey = f("ca.key");
  c.interCert = f("inter.pem");
  c.interKey = f("inter.key");
  c.leafCert = f("leaf.pem");
  c.leafKey = f("leaf.key");
  c.leafChain = f("leaf-chain.pem");
  c.elsewhereChain = f("elsewhere-chain.pem");
  c.elsewhereKey = f("elsewhere.key");
  c.selfCert = f("self.pem");
  c.selfKey = f("self.key");
  c.otherCert = f("other.pem");
  c.otherKey = f("other.key");
  // Ends in "-out " so that a bare file name can follow; those names are relative, hence the "cd"
  // before each chain.
  const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  // Read when the intermediate is signed; the root gets the same two extensions through -addext.
  // Without CA:TRUE the leaf chains would not verify.
  writeText(f("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
  writeText(f("leaf.ext"),
            "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "extendedKeyUsage=serverAuth\n");
  writeText(f("elsewhere.ext"),
            "basicConstraints=CA:FALSE\nsubjectAltName=DNS:elsewhere.invalid\n"
            "extendedKeyUsage=serverAuth\n");
  shell("cd " + dir + " && " + key + "ca.key && " + key + "inter.key && " + key + "leaf.key && " +
        key + "self.key && " + key + "other.key && " + key + "elsewhere.key");
  shell("cd " + dir +
        " && openssl req -x509 -new -key ca.key -subj /CN=test-root -days 30 -out ca.pem"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
        " && openssl req -new -key inter.key -subj /CN=test-inter -out inter.csr"
        " && openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30"
        " -extfile ca.ext -out inter.pem"
        " && openssl req -new -key leaf.key -subj /CN=localhost -out leaf.csr"
        " && openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial"
        " -days 30 -extfile leaf.ext -out leaf.pem"
        " && cat leaf.pem inter.pem > leaf-chain.pem"
        " && openssl req -new -key elsewhere.key -subj /CN=elsewhere.invalid -out elsewhere.csr"
        " && openssl x509 -req -in elsewhere.csr -CA inter.pem -CAkey inter.key -CAcreateserial"
        " -days 30 -extfile elsewhere.ext -out elsewhere.pem"
        " && cat elsewhere.pem inter.pem > elsewhere-chain.pem"
        // Named for another host: pinning does not look at names.
        " && openssl req -x509 -new -key self.key -subj /CN=broker.invalid -days 1 -out self.pem"
        " && openssl req -x509 -new -key other.key -subj /CN=other -days 30 -out other.pem");
  return c;
}

std::string spkiPinOf(const std::string& pemCert) {
  std::string out = shell("openssl x509 -in " + pemCert +
                          " -pubkey -noout | openssl pkey -pubin -outform der |"
                          " openssl dgst -sha256 -r");
  // With -r the digest comes first and the input's name after it; 32 bytes of SHA-256 make exactly
  // 64 hex digits.
  return out.substr(0, 64);
}

std::string derOf(const std::string& pemCert) {
  std::string path = pemCert + ".der";
  // Goes through a file because shell() mixes stderr into what it returns.
  shell("openssl x509 -in " + pemCert + " -outform der -out " + path);
  return readText(path);
}

}  // namespace vdpc::testlib
