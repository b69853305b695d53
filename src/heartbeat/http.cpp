#include "heartbeat/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "heartbeat/proxy.h"
#include "platform/system.h"
#include "platform/trust_roots.h"
#include "support/text.h"
#include "support/uri.h"

namespace vdpc::heartbeat {
namespace {

// A successful or redirect answer's body is drained up to this size so the
// connection can be reused; past it the transfer is dropped.
constexpr size_t kDrainLimit = 64 * 1024;
constexpr int kMaxRedirects = 10;
constexpr size_t kIdleSlots = 4;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLHandle = std::unique_ptr<CURLU, URLDeleter>;

std::string part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, p, &s, flags) != CURLUE_OK || s == nullptr) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

// Whether a request can be built at all: the URL is a URI reference by RFC 3986.
support::Result<support::URIRef> parseRequestURL(const std::string& url) {
  auto u = support::parseURIRef(url);
  if (u) {
    if (auto ok = support::checkURIChars(*u); !ok) u = support::fail(ok.error());
  }
  if (!u) return support::fail("parse \"" + displayURL(url) + "\": " + u.error().text());
  return u;
}

// Where a request goes; fails for a URL that cannot be requested. Redirect
// targets come here too, as libcurl resolved them.
support::Result<Origin> parseOrigin(const std::string& url) {
  auto ref = support::parseURIRef(url);
  if (!ref) return support::fail("parse \"" + displayURL(url) + "\": " + ref.error().text());
  const std::string scheme = ref->scheme;
  if (scheme != "http" && scheme != "https") {
    return support::fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  if (ref->host.empty()) return support::fail("no host in URL");
  URLHandle u(curl_url());
  if (!u) return support::fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return support::fail("parse \"" + displayURL(url) + "\": " + curl_url_strerror(rc));
  }
  return Origin{scheme, support::toLowerASCII(part(u.get(), CURLUPART_HOST)),
                part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// What one hop of a request saw; filled by libcurl's callbacks.
struct Hop {
  size_t keep = 0;
  size_t keep200 = 0;
  std::string kept;
  size_t seen = 0;
  bool drained = false;  // dropped on purpose once the status was known
  long status = 0;
  bool headersDone = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    hop->headersDone = false;
    size_t sp = line.find(' ');
    hop->status = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      hop->status = hop->status * 10 + (line[i] - '0');
    }
  } else if ((line == "\r\n" || line == "\n") && hop->status >= 200) {
    hop->headersDone = true;  // interim 1xx answers are followed by another status line
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  size_t len = size * n;
  size_t keep = hop->status == 200 ? std::max(hop->keep, hop->keep200) : hop->keep;
  if (hop->kept.size() < keep) hop->kept.append(data, std::min(len, keep - hop->kept.size()));
  hop->seen += len;
  if (hop->seen > std::max(keep, kDrainLimit)) {
    hop->drained = true;
    return 0;
  }
  return len;
}

// Each new TLS connection trusts the system's roots (on Windows, libcurl's
// OpenSSL knows no store of its own).
CURLcode onSSLContext(CURL*, void* sslCtx, void*) {
  platform::useSystemRoots(static_cast<SSL_CTX*>(sslCtx));
  return CURLE_OK;
}

struct SList {
  curl_slist* list = nullptr;
  void add(const std::string& h) {
    if (auto* l = curl_slist_append(list, h.c_str())) list = l;
  }
  ~SList() { curl_slist_free_all(list); }
};

}  // namespace

std::string displayURL(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start || end == start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

support::Status checkURL(const std::string& url) {
  if (auto u = parseRequestURL(url); !u) return support::fail(u.error());
  return {};
}

// One transfer at a time: a multi handle (owning the connection cache) and the
// easy handle it drives. The multi handle lets a context callback wake the
// transfer at once with curl_multi_wakeup.
struct HTTPClient::Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::atomic<bool> cancelled{false};
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

HTTPClient::HTTPClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

HTTPClient::~HTTPClient() = default;

std::unique_ptr<HTTPClient::Slot> HTTPClient::acquire() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Slot>();
}

void HTTPClient::release(std::unique_ptr<Slot> s) {
  std::lock_guard lk(mu_);
  if (idle_.size() < kIdleSlots) idle_.push_back(std::move(s));
}

support::Result<HTTPResponse> HTTPClient::post(const support::Context& ctx,
                                               const HTTPRequest& req) {
  const std::string shown = "Post \"" + displayURL(req.url) + "\"";
  auto first = parseOrigin(req.url);
  if (!first) return support::wrapped(shown, first.error());
  // A line break in the token would smuggle headers into the request.
  if (req.withBearer && support::hasControlASCII(req.bearer)) {
    return support::fail(shown + ": bearer token holds a control character; not sent");
  }
  if (ctx.done()) return support::wrapped(shown, ctx.err());

  auto slot = acquire();
  if (!slot->multi || !slot->easy) return support::fail(shown + ": out of memory");
  const auto deadline = support::Clock::now() + timeout_;
  const std::string userAgent =
      req.userAgent.empty() ? std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version
                            : req.userAgent;

  std::string url = req.url;
  bool withBody = true;
  support::Result<HTTPResponse> out = support::fail(shown + ": no answer");
  for (int redirects = 0;; ++redirects) {
    auto origin = parseOrigin(url);
    if (!origin) {
      out = support::wrapped(shown, origin.error());
      break;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - support::Clock::now());
    if (left.count() <= 0) {
      out = support::fail(shown + ": Timeout was reached");
      break;
    }

    CURL* e = slot->easy;
    curl_easy_reset(e);
    slot->errbuf[0] = '\0';
    Hop hop;
    hop.keep = req.keepBytes;
    hop.keep200 = req.keepBytes200;
    SList headers;
    if (withBody) headers.add("Content-Type: " + req.contentType);
    // The token stays with the origin it was configured for.
    if (req.withBearer && *origin == *first) headers.add("Authorization: Bearer " + req.bearer);
    headers.add("Expect:");  // no 100-continue round trip for larger bodies

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot->errbuf);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    const ProxyChoice proxy =
        chooseProxy(origin->scheme, origin->host, platform::getEnv, platform::systemProxy());
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.noProxy.c_str());
    if (withBody) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

    slot->cancelled = false;
    curl_multi_add_handle(slot->multi, e);
    std::optional<CURLcode> result;
    {
      Slot* s = slot.get();
      support::Registration reg = ctx.onDone([s] {
        s->cancelled = true;
        curl_multi_wakeup(s->multi);
      });
      while (!s->cancelled) {
        int running = 0;
        curl_multi_perform(s->multi, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(s->multi, &queued)) {
          if (m->msg == CURLMSG_DONE) result = m->data.result;
        }
        if (result) break;
        curl_multi_poll(s->multi, nullptr, 0, 1000, nullptr);
      }
    }
    curl_multi_remove_handle(slot->multi, e);

    const bool complete = result && (*result == CURLE_OK || hop.drained);
    if (!hop.headersDone) {
      if (!result) {
        out = support::wrapped(shown, ctx.err());
      } else {
        std::string why = slot->errbuf[0] ? slot->errbuf : curl_easy_strerror(*result);
        out = support::fail(shown + ": " + why);
      }
      break;
    }
    const long st = hop.status;
    char* location = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
    const bool redirect = complete && location != nullptr &&
                          (st == 301 || st == 302 || st == 303 || st == 307 || st == 308);
    if (!redirect) {
      out = HTTPResponse{st, std::move(hop.kept)};
      break;
    }
    if (redirects + 1 >= kMaxRedirects) {
      out = support::fail(shown + ": stopped after 10 redirects");
      break;
    }
    url = location;
    // 301/302/303 turn a POST into a GET without body; 307/308 repeat it.
    if (st == 301 || st == 302 || st == 303) withBody = false;
  }
  release(std::move(slot));
  return out;
}

}  // namespace vdpc::heartbeat
