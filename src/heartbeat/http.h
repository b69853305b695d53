// The agent's HTTP facility on libcurl, shared by the API client and enrollment.
// One POST per call, safe for concurrent callers; keep-alive connections are kept
// per pooled transfer slot, so consecutive calls from one thread reuse a connection.
// Redirects are followed here rather than by libcurl so that the bearer token
// and the proxy choice are decided per hop: the token only ever goes to the
// scheme, host and port it was configured for.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace vdpc::heartbeat {

struct HTTPRequest {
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

struct HTTPResponse {
  long status = 0;
  std::string body;  // the first keepBytes bytes at most
};

// The URL as it may appear in messages: user information left out.
std::string displayURL(const std::string& url);

// Checks that a request for the URL can be built: it parses by RFC 3986. The
// error names the URL (without user information) and the parser's reason. A
// URL that parses but cannot be requested (another scheme, no host) fails in
// post, like a request that gets no answer.
support::Status checkURL(const std::string& url);

class HTTPClient {
 public:
  explicit HTTPClient(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends the request, following redirects. An answer whose headers arrived is a
  // response, whatever its status; no answer (connection, TLS, timeout, the
  // context ending) is an error "Post \"<url>\": <reason>", the context's error
  // kept as the cause.
  support::Result<HTTPResponse> post(const support::Context& ctx, const HTTPRequest& req);

 private:
  struct Slot;
  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> s);

  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace vdpc::heartbeat
