// Request URLs: which can be built and where a request goes. In messages a URL
// appears without its user information (support::withoutUserinfo).
#pragma once

#include <string>

#include "support/error.h"

namespace vdpc::http {

// Checks that a request for the URL can be built: it parses by RFC 3986. The
// error names the URL (without user information) and the parser's reason. A
// URL that parses but cannot be requested (another scheme, no host) fails in
// the transport, like a request that gets no answer.
support::Status checkURL(const std::string& url);

// Where a request goes: the bearer token stays with the origin it was
// configured for, and the proxy is chosen per origin.
struct Origin {
  std::string scheme, host, port;  // host in lower case, port with the scheme's default
  bool operator==(const Origin&) const = default;
};

// Fails for a URL that cannot be requested: not http or https, or no host.
// Redirect targets come here too, as libcurl resolved them.
support::Result<Origin> parseOrigin(const std::string& url);

}  // namespace vdpc::http
