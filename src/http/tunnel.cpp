// The broker's tunnel: libcurl's CONNECT_ONLY transfer through the proxy,
// driven by a multi handle so the caller's thread never blocks, and its socket
// kept out of libcurl's hands when the handles go.
#include "http/tunnel.h"

#include <cstring>

#include "http/hop.h"
#include "http/proxy.h"
#include "platform/socket.h"
#include "support/text.h"

namespace vdpc::http {

struct Tunnel::State {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  bool added = false;
  std::string url;         // the target, for libcurl
  std::string proxy;       // as configured (credentials too)
  std::string shown;       // host:port of the proxy
  std::string host;        // of the proxy
  std::string statusLine;  // of the proxy's last answer to CONNECT
  curl_socket_t handed = CURL_SOCKET_BAD;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~State() {
    if (added) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

namespace {

// The proxy's status lines, kept printable and short: they go into errors.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* st = static_cast<Tunnel::State*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    st->statusLine.clear();
    for (char c : line.substr(0, 160)) {
      if (c >= 0x20 && c < 0x7f) st->statusLine.push_back(c);
    }
  }
  return size * n;
}

// libcurl closes its sockets through here: all but the one handed over.
int onClose(void* p, curl_socket_t s) {
  auto* st = static_cast<Tunnel::State*>(p);
  if (s != st->handed) platform::closeSocket(static_cast<std::uintptr_t>(s));
  return 0;
}

std::string schemeOf(const std::string& proxyURL) {
  size_t sep = proxyURL.find("://");
  return sep == std::string::npos ? "http" : support::toLowerASCII(proxyURL.substr(0, sep));
}

}  // namespace

Tunnel::Tunnel(std::unique_ptr<State> s) : s_(std::move(s)) {}
Tunnel::~Tunnel() = default;

const std::string& Tunnel::proxyAddress() const { return s_->shown; }

support::Result<std::unique_ptr<Tunnel>> Tunnel::start(const std::string& proxyURL,
                                                       const std::string& host,
                                                       const std::string& port,
                                                       std::chrono::milliseconds timeout) {
  curlGlobalInit();
  const ProxyShown named = showProxy(proxyURL);
  const std::string& shown = named.address;
  if (std::string scheme = schemeOf(proxyURL); scheme != "http") {
    return support::fail("proxy " + shown + ": scheme \"" + scheme +
                         "\" cannot carry the broker connection; use an http:// proxy");
  }
  auto st = std::make_unique<State>();
  if (st->multi == nullptr || st->easy == nullptr) return support::fail("proxy: out of memory");
  st->proxy = proxyURL;
  st->shown = shown;
  st->host = named.host;
  st->url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            port + "/";
  CURL* e = st->easy;
  curl_easy_setopt(e, CURLOPT_URL, st->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  setProxyOptions(e, st->proxy);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, st.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, st.get());
  if (curl_multi_add_handle(st->multi, e) != CURLM_OK) return support::fail("proxy: out of memory");
  st->added = true;
  return std::unique_ptr<Tunnel>(new Tunnel(std::move(st)));
}

std::optional<support::Result<TunnelSocket>> Tunnel::step() {
  State& st = *s_;
  if (!st.added) return support::fail("proxy " + st.shown + ": tunnel already ended");
  int running = 0;
  curl_multi_perform(st.multi, &running);
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(st.multi, &queued)) {
    if (m->msg == CURLMSG_DONE) result = m->data.result;
  }
  if (!result) return std::nullopt;

  // Asked before the handle leaves the multi handle, which closes a
  // connect-only connection then: the socket must be marked as handed over.
  curl_socket_t s = CURL_SOCKET_BAD;
  if (*result == CURLE_OK) curl_easy_getinfo(st.easy, CURLINFO_ACTIVESOCKET, &s);
  if (s != CURL_SOCKET_BAD) st.handed = s;
  char* ip = nullptr;
  curl_easy_getinfo(st.easy, CURLINFO_PRIMARY_IP, &ip);
  long code = 0;
  curl_easy_getinfo(st.easy, CURLINFO_HTTP_CONNECTCODE, &code);
  curl_multi_remove_handle(st.multi, st.easy);
  st.added = false;

  if (*result == CURLE_OK && s != CURL_SOCKET_BAD) {
    return TunnelSocket{static_cast<std::uintptr_t>(s), ip != nullptr && std::strchr(ip, ':')};
  }
  const std::string line = st.statusLine.empty() ? "HTTP " + std::to_string(code) : st.statusLine;
  if (code == 407)
    return support::fail("proxy authentication required by " + st.host + ": " + line);
  if (code >= 300) return support::fail("proxy " + st.shown + " refused the tunnel: " + line);
  std::string why = st.errbuf[0] != '\0' ? st.errbuf : curl_easy_strerror(*result);
  return support::fail("proxy " + st.shown + ": " + why);
}

}  // namespace vdpc::http
