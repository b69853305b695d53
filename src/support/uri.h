// URLs, the one place they are read: URI references (RFC 3986) split into
// their components with the authority (user information, host, port) checked
// by the grammar, percent-decoding, IPv4 addresses, and the forms in which a
// URL may be shown. Parse errors name the part that is wrong and never quote
// the text, since links carry secrets.
#pragma once

#include <cstdint>
#include <expected>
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

// The components of a URI reference as RFC 3986 splits them, unchecked: what
// every reader of URLs here starts from.
struct URIParts {
  std::string_view scheme;  // as written; empty when there is none
  // Set when the text before the first ":" (ahead of any "/" or "?") is no
  // scheme: "missing protocol scheme" or "first path segment in URL cannot
  // contain colon"; the other components are then unset.
  const char* schemeError = nullptr;
  std::optional<std::string_view> authority;  // after "//", up to the path
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
URIParts splitURIRef(std::string_view text);

// Splits a URI reference. Beyond the authority it checks only what any reader
// needs: no control characters, well-formed percent-escapes in the path and the
// fragment, and no colon in the first segment of a relative path. The query is
// left to its reader. Bytes above 0x7F pass, as in internationalised URIs.
Result<URIRef> parseURIRef(std::string_view text);

// Checks the path, query and fragment of a parsed reference by the grammar too.
Status checkURIChars(const URIRef& u);

// Percent-decoding ("+" a blank too where a form's query asks for it). The
// error is the offset of the first "%" not followed by two hex digits.
enum class Plus { Kept, Blank };
std::expected<std::string, size_t> percentDecode(std::string_view s, Plus plus = Plus::Kept);

// A dotted-quad IPv4 address as a number. RFC 3986's dec-octet has no leading
// zeros; NO_PROXY lists, read as curl reads them, may have them.
enum class LeadingZeros { Refused, Allowed };
std::optional<uint32_t> parseIPv4(std::string_view s, LeadingZeros zeros = LeadingZeros::Refused);

// A base URL that paths starting with "/" are appended to: its trailing "/"s
// removed, so that "https://h/x/" and "https://h/x" give the same requests.
std::string trimTrailingSlashes(std::string_view base);

// The URL as requests show it in messages: with "://", the user information
// (up to the last "@" of the authority) left out; anything else unchanged.
std::string withoutUserinfo(const std::string& url);

// The URL with the password of its user information replaced by "xxxxx", the
// rest as written; works on text that does not parse too (no scheme, "//"
// first), so no secret slips through a log.
std::string maskPassword(const std::string& text);

}  // namespace vdpc::support
