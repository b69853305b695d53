// URI references (RFC 3986): split into their components, with the authority
// (user information, host, port) checked by the grammar. Errors name the part
// that is wrong and never quote the text, since links carry secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vdpc::support {

struct URIRef {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  std::optional<std::string> userinfo;  // as written
  std::string host;                     // as written; an IP literal keeps its brackets
  std::optional<std::string> port;      // digits, possibly none
  std::string path;                     // as written
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits a URI reference. Beyond the authority it checks only what any reader
// needs: no control characters, well-formed percent-escapes in the path and the
// fragment, and no colon in the first segment of a relative path. The query is
// left to its reader. Bytes above 0x7F pass, as in internationalised URIs.
Result<URIRef> parseURIRef(std::string_view text);

// Checks the path, query and fragment of a parsed reference by the grammar too.
Status checkURIChars(const URIRef& u);

}  // namespace vdpc::support
