// One hop of a request (one URL, one answer), in the steps the transport takes:
// the transfer slot, the options of the hop, the cancellable transfer, what the
// answer means, and where a redirect leads. Internal to the transport; the only
// header of the package that names libcurl.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "http/proxy.h"
#include "http/transport.h"
#include "support/context.h"
#include "support/error.h"

namespace vdpc::http {

// One transfer at a time: a multi handle (owning the connection cache) and the
// easy handle it drives. The multi handle lets a context callback wake the
// transfer at once with curl_multi_wakeup.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::atomic<bool> cancelled{false};
  char errbuf[CURL_ERROR_SIZE] = {};
  // For the certificate check, which the connections' TLS contexts point at:
  // the slot outlives its connections.
  std::string tlsHost;     // the hop's host
  std::string tlsRefusal;  // why the hop's server certificate was refused
  std::string proxyHost;   // the hop's proxy, for messages; empty when direct

  Slot() = default;
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ready() const { return multi != nullptr && easy != nullptr; }
};

// Where a hop goes and what it sends.
struct Hop {
  std::string url;
  bool withBody = true;  // false: a GET after a redirect that drops the body
};

// What one hop's answer showed; filled by libcurl's callbacks.
struct Answer {
  size_t keep = 0;
  size_t keep200 = 0;
  std::string kept;
  size_t seen = 0;
  bool drained = false;  // dropped on purpose once the status was known
  long status = 0;
  bool headersDone = false;
};

// The request headers of one hop; freed with the hop.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  void add(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// Everything the options of one hop are made from.
struct HopSettings {
  const Request& req;
  const Hop& hop;
  bool sendBearer;  // the hop goes to the origin the token was configured for
  std::chrono::milliseconds timeLeft;
  const std::string& userAgent;
  ProxyChoice proxy;
  const std::string& host;       // the hop's, as parseOrigin gives it
  const std::string& proxyHost;  // the proxy's, as showProxy gives it; empty when direct
};

// libcurl's process-wide start, once, before the first handle.
void curlGlobalInit();

// The proxy of a handle, REST hop or broker tunnel alike: "" goes direct (the
// choice, NO_PROXY included, was made by chooseProxy); credentials in the
// proxy's URL answer Basic or Digest.
void setProxyOptions(CURL* e, const std::string& proxy);

// Resets the slot's easy handle and sets the hop's options; answer and headers
// must live until the transfer has ended.
void setHopOptions(Slot& slot, const HopSettings& s, HeaderList& headers, Answer& answer);

// Runs the transfer until it ends or ctx does; nullopt when ctx ended first.
std::optional<CURLcode> transfer(Slot& slot, const support::Context& ctx);

// A redirect answer that may be followed.
struct Redirect {
  long status = 0;
  std::string location;
};

using HopOutcome = std::variant<Response, Redirect, support::Error>;

// What the hop's answer means: a final response, a redirect, or an error
// "<shown>: <reason>" when no answer arrived (the context's error wrapped).
HopOutcome classify(Slot& slot, std::optional<CURLcode> result, Answer& answer,
                    const support::Context& ctx, const std::string& shown);

// The hop after a redirect: 301, 302 and 303 turn a POST into a GET without
// body, 307 and 308 repeat it; the tenth hop that redirects stops the request.
support::Result<Hop> nextHop(const Hop& hop, const Redirect& r, int redirectsSoFar,
                             const std::string& shown);

}  // namespace vdpc::http
