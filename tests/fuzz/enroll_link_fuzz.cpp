// libFuzzer target: enrollment links. An accepted link has a code and a token,
// and a rejection never quotes the enrollment token the link carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "enroll/enroll.h"

namespace {

// Moves each byte of s by `by` within its class (hex letters, other letters of
// the same case, digits) and keeps every other byte, so the link parses the
// same way: escapes stay escapes, a scheme stays a scheme, separators stay.
std::string shifted(std::string_view s, int by) {
  auto rotate = [by](char c, char first, int span) {
    return static_cast<char>(first + (c - first + by) % span);
  };
  std::string out(s);
  for (char& c : out) {
    if (c >= '0' && c <= '9') c = rotate(c, '0', 10);
    else if (c >= 'a' && c <= 'f') c = rotate(c, 'a', 6);
    else if (c >= 'A' && c <= 'F') c = rotate(c, 'A', 6);
    else if (c >= 'g' && c <= 'z') c = rotate(c, 'g', 20);
    else if (c >= 'G' && c <= 'Z') c = rotate(c, 'G', 20);
  }
  return out;
}

// True when the rejection of the link with its token moved by `by` still holds
// the moved token: the error follows the token, so it quotes it.
bool quotesMovedToken(std::string_view text, size_t at, size_t len, int by) {
  std::string moved = shifted(text.substr(at, len), by);
  std::string other(text);
  other.replace(at, len, moved);
  auto q = vdpc::enroll::ParseQR(other);
  return !q && q.error().text().find(moved) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = vdpc::enroll::ParseQR(text);
  if (p) {
    if (p->Code.empty() || p->Token.empty()) __builtin_trap();
    return 0;
  }
  // A rejection never quotes the token, however the link is broken.
  size_t at = text.find("token=");
  if (at == std::string_view::npos) return 0;
  at += 6;
  std::string_view token = text.substr(at);
  token = token.substr(0, token.find_first_of("&#"));
  if (token.size() < 6 || p.error().text().find(token) == std::string::npos) return 0;
  // The token's bytes may also spell part of a fixed message or of a part of
  // the link that an error may name. Only an error that follows the token when
  // its letters and digits change (twice, so one more coincidence is not
  // enough) quotes it.
  // Six or more bytes without a letter or digit spell no fixed text.
  if (shifted(token, 1) == token) __builtin_trap();
  if (quotesMovedToken(text, at, token.size(), 1) && quotesMovedToken(text, at, token.size(), 3))
    __builtin_trap();
  return 0;
}
