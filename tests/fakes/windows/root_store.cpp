// Test helper: adds a certificate (DER file) to the Windows ROOT store of the
// current user or of the machine, or removes it, as an administrator would with
// certutil. Later processes in the same prefix trust it.
//   root-store.exe add|remove user|machine CERT.der
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <string>

namespace {

std::string readAll(const wchar_t* path) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(f);
  return data;
}

int fail(const char* what) {
  std::fprintf(stderr, "root-store: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: root-store add|remove user|machine CERT.der\n");
    return 2;
  }
  std::wstring op = argv[1], where = argv[2];
  std::string der = readAll(argv[3]);
  if (der.empty()) return fail("cannot read the certificate");
  DWORD location =
      where == L"machine" ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"ROOT");
  if (store == nullptr) return fail("cannot open the ROOT store");
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (cert == nullptr) return fail("not a DER certificate");
  int status = 0;
  if (op == L"add") {
    if (!CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      status = fail("cannot add the certificate");
  } else if (op == L"remove") {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found == nullptr) {
      status = fail("the certificate is not in the store");
    } else if (!CertDeleteCertificateFromStore(found)) {
      status = fail("cannot remove the certificate");
    } else if (!CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
      // Without it, Wine keeps trusting the root in later processes.
      status = fail("cannot commit the removal");
    }
  } else {
    status = 2;
  }
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
  return status;
}
