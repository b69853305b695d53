// The agent's HTTP transport on libcurl, shared by the API client and enrollment.
// One POST per call, safe for concurrent callers; keep-alive connections are kept
// per pooled transfer slot, so consecutive calls from one thread reuse a connection.
// Redirects are followed here rather than by libcurl so that the bearer token
// and the proxy choice are decided per hop: the token only ever goes to the
// scheme, host and port it was configured for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/url.h"
#include "support/context.h"
#include "support/error.h"

namespace vdpc::http {

struct Request {
  std::string url;
  std::string body;
  std::string contentType = "application/json";
  std::string userAgent;  // empty: libcurl/<version>
  bool withBearer = false;
  std::string bearer;       // sent as "Authorization: Bearer <bearer>", never logged;
                            // refused when it holds a control character
  size_t keepBytes = 0;     // at most this many bytes of the final answer's body are kept
  size_t keepBytes200 = 0;  // the same for a 200 answer, when larger than keepBytes
};

struct Response {
  long status = 0;
  std::string body;  // the first keepBytes bytes at most
};

struct Slot;

// Told, before each hop, where it goes and through which proxy: the proxy's
// host:port ("" when direct, never its credentials) and why (see ProxyChoice).
using RouteObserver =
    std::function<void(const Origin& origin, const std::string& proxy, const std::string& source)>;

class Transport {
 public:
  explicit Transport(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     RouteObserver onRoute = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request, following redirects. An answer whose headers arrived is a
  // response, whatever its status; no answer (connection, TLS, timeout, the
  // context ending) is an error "Post \"<url>\": <reason>", the context's error
  // kept as the cause.
  support::Result<Response> post(const support::Context& ctx, const Request& req);

 private:
  support::Result<Response> follow(Slot& slot, const support::Context& ctx, const Request& req,
                                   const Origin& first, const std::string& shown);
  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> s);

  std::chrono::milliseconds timeout_;
  RouteObserver onRoute_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace vdpc::http
