// The options of one hop and the callbacks that fill its Answer.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "http/hop.h"
#include "http/proxy_auth.h"
#include "platform/server_trust.h"

namespace vdpc::http {
namespace {

// A successful or redirect answer's body is drained up to this size so the
// connection can be reused; past it the transfer is dropped.
constexpr size_t kDrainLimit = 64 * 1024;

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* answer = static_cast<Answer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    answer->headersDone = false;
    size_t sp = line.find(' ');
    answer->status = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      answer->status = answer->status * 10 + (line[i] - '0');
    }
  } else if ((line == "\r\n" || line == "\n") && answer->status >= 200) {
    answer->headersDone = true;  // interim 1xx answers are followed by another status line
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* answer = static_cast<Answer*>(p);
  size_t len = size * n;
  size_t keep = answer->status == 200 ? std::max(answer->keep, answer->keep200) : answer->keep;
  if (answer->kept.size() < keep) {
    answer->kept.append(data, std::min(len, keep - answer->kept.size()));
  }
  answer->seen += len;
  if (answer->seen > std::max(keep, kDrainLimit)) {
    answer->drained = true;
    return 0;
  }
  return len;
}

// The server is trusted as the system trusts servers, for the host of the
// connection: its server name when it has one (an HTTPS proxy's connection has
// the proxy's), else the hop's host, an IP address.
int verifyServer(X509_STORE_CTX* x, void* p) {
  auto* slot = static_cast<Slot*>(p);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = ssl != nullptr ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  auto verdict = platform::verifyServer(x, sni != nullptr ? sni : slot->tlsHost);
  if (verdict) return 1;
  slot->tlsRefusal = verdict.error().text();
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// libcurl makes a context for each new TLS connection (its OpenSSL knows no
// Windows store); curl's own host-name check stays on.
CURLcode onSSLContext(CURL*, void* sslCtx, void* slot) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  platform::useSystemTrust(ctx);
  SSL_CTX_set_cert_verify_callback(ctx, verifyServer, slot);
  return CURLE_OK;
}

}  // namespace

Slot::~Slot() {
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

void HeaderList::add(const std::string& line) {
  if (auto* l = curl_slist_append(list_, line.c_str())) list_ = l;
}

void setProxyOptions(CURL* e, const std::string& proxy) {
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  if (answersAsAccount(proxy, sspiAvailable())) {
    // An empty user and password: SSPI takes the account's own logon.
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    curl_easy_setopt(e, CURLOPT_PROXYUSERPWD, ":");
  }
}

void setHopOptions(Slot& slot, const HopSettings& s, HeaderList& headers, Answer& answer) {
  CURL* e = slot.easy;
  curl_easy_reset(e);
  slot.errbuf[0] = '\0';
  slot.tlsHost = s.host;
  slot.tlsRefusal.clear();
  answer.keep = s.req.keepBytes;
  answer.keep200 = s.req.keepBytes200;
  if (s.hop.withBody) headers.add("Content-Type: " + s.req.contentType);
  if (s.sendBearer) headers.add("Authorization: Bearer " + s.req.bearer);
  headers.add("Expect:");  // no 100-continue round trip for larger bodies

  curl_easy_setopt(e, CURLOPT_URL, s.hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeLeft.count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errbuf);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &slot);
  setProxyOptions(e, s.proxy.proxy);
  slot.proxyHost = s.proxyHost;
  if (s.hop.withBody) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.req.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
}

}  // namespace vdpc::http
