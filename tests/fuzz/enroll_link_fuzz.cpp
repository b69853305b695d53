// libFuzzer target: enrollment links. An accepted link has a code and a token,
// and a rejection never quotes the enrollment token the link carries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "enroll/enroll.h"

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
  std::string_view token = text.substr(at + 6);
  token = token.substr(0, token.find_first_of("&#"));
  if (token.size() < 6 || p.error().text().find(token) == std::string::npos) return 0;
  // The token's bytes may also spell part of a fixed message: the same link
  // with another token must then fail the same way. The other token keeps the
  // kind of every byte (digit, hex letter, other letter, anything else), so
  // the link keeps its shape and the same parts stay valid or not.
  std::string other(text);
  for (size_t i = at + 6; i < at + 6 + token.size(); ++i) {
    char& c = other[i];
    if (c >= '0' && c <= '9') {
      c = c == '7' ? '3' : '7';
    } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      c = static_cast<char>((c | 0x20) == 'c' ? c + 1 : c - (c | 0x20) + 'c');
    } else if ((c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z')) {
      c = static_cast<char>((c | 0x20) == 'x' ? c + 1 : c - (c | 0x20) + 'x');
    }
  }
  auto q = vdpc::enroll::ParseQR(other);
  if (q || q.error().text() != p.error().text()) __builtin_trap();
  return 0;
}
