// Broker URLs: the forms a broker address may take
// (scheme://[user[:password]@]host[:port][/path], scheme:opaque, or a relative
// reference), split by RFC 3986 (support::splitURIRef), the scheme in lower
// case, the user information, host and path decoded as the broker's own
// reading has always done, with its own error texts.
#pragma once

#include <optional>
#include <string>

#include "support/error.h"

namespace vdpc::mqtt::client {

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // the part after "scheme:" when it does not start with "/"
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // digits, possibly empty
  std::string path;
  std::string query;
  std::string fragment;
};

support::Result<URL> parseURL(const std::string& text);

}  // namespace vdpc::mqtt::client
