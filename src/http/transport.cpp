#include "http/transport.h"

#include "http/hop.h"
#include "http/proxy.h"
#include "platform/system.h"
#include "support/text.h"
#include "support/uri.h"

namespace vdpc::http {
namespace {

constexpr size_t kIdleSlots = 4;

std::string userAgentOf(const Request& req) {
  if (!req.userAgent.empty()) return req.userAgent;
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

}  // namespace

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transport::Transport(std::chrono::milliseconds timeout, RouteObserver onRoute)
    : timeout_(timeout), onRoute_(std::move(onRoute)) {
  curlGlobalInit();
}

Transport::~Transport() = default;

std::unique_ptr<Slot> Transport::acquire() {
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

void Transport::release(std::unique_ptr<Slot> s) {
  std::lock_guard lk(mu_);
  if (idle_.size() < kIdleSlots) idle_.push_back(std::move(s));
}

support::Result<Response> Transport::post(const support::Context& ctx, const Request& req) {
  const std::string shown = "Post \"" + support::withoutUserinfo(req.url) + "\"";
  auto first = parseOrigin(req.url);
  if (!first) return support::wrapped(shown, first.error());
  // A line break in the token would smuggle headers into the request.
  if (req.withBearer && support::hasControlASCII(req.bearer)) {
    return support::fail(shown + ": bearer token holds a control character; not sent");
  }
  if (ctx.done()) return support::wrapped(shown, ctx.err());

  auto slot = acquire();
  if (!slot->ready()) return support::fail(shown + ": out of memory");
  auto out = follow(*slot, ctx, req, *first, shown);
  release(std::move(slot));
  return out;
}

support::Result<Response> Transport::follow(Slot& slot, const support::Context& ctx,
                                            const Request& req, const Origin& first,
                                            const std::string& shown) {
  const auto deadline = support::Clock::now() + timeout_;
  const std::string userAgent = userAgentOf(req);
  Hop hop{req.url, true};
  // Each hop's URL is parsed once: the first in post, the others here.
  support::Result<Origin> origin = first;
  for (int redirects = 0;; ++redirects) {
    if (redirects > 0) origin = parseOrigin(hop.url);
    if (!origin) return support::wrapped(shown, origin.error());
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - support::Clock::now());
    if (left.count() <= 0) return support::fail(shown + ": Timeout was reached");

    auto proxy = chooseProxy(origin->scheme, origin->host, platform::getEnv,
                             [&] { return platform::systemProxy(hop.url); });
    // The proxy's URL is read once per hop, for the route and for messages.
    const ProxyShown shownProxy = proxy.proxy.empty() ? ProxyShown{} : showProxy(proxy.proxy);
    if (onRoute_) onRoute_(*origin, shownProxy.address, proxy.source);
    HopSettings settings{
        .req = req,
        .hop = hop,
        .sendBearer = req.withBearer && *origin == first,
        .timeLeft = left,
        .userAgent = userAgent,
        .proxy = std::move(proxy),
        .host = origin->host,
        .proxyHost = shownProxy.host,
    };
    HeaderList headers;
    Answer answer;
    setHopOptions(slot, settings, headers, answer);
    HopOutcome outcome = classify(slot, transfer(slot, ctx), answer, ctx, shown);

    if (auto* resp = std::get_if<Response>(&outcome)) return std::move(*resp);
    if (auto* err = std::get_if<support::Error>(&outcome)) return support::fail(std::move(*err));
    auto next = nextHop(hop, std::get<Redirect>(outcome), redirects, shown);
    if (!next) return support::fail(next.error());
    hop = std::move(*next);
  }
}

}  // namespace vdpc::http
