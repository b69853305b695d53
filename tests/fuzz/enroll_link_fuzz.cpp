// libFuzzer target: enrollment links. An accepted link has a code and a token,
// and a rejection never quotes the enrollment token the link carries: not as
// written, not decoded, not eight bytes of either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    if (c >= '0' && c <= '9')
      c = rotate(c, '0', 10);
    else if (c >= 'a' && c <= 'f')
      c = rotate(c, 'a', 6);
    else if (c >= 'A' && c <= 'F')
      c = rotate(c, 'A', 6);
    else if (c >= 'g' && c <= 'z')
      c = rotate(c, 'g', 20);
    else if (c >= 'G' && c <= 'Z')
      c = rotate(c, 'G', 20);
  }
  return out;
}

// The token's bytes as the link carries them and percent-decoded ("+" a
// blank); decoded is empty when an escape is broken.
struct Forms {
  std::string raw, decoded;
};

Forms formsOf(std::string_view token) {
  Forms f{std::string(token), {}};
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '%') {
      int hi = i + 1 < token.size() ? hex(token[i + 1]) : -1;
      int lo = i + 2 < token.size() ? hex(token[i + 2]) : -1;
      if (hi < 0 || lo < 0) return {f.raw, {}};
      f.decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      f.decoded += token[i] == '+' ? ' ' : token[i];
    }
  }
  return f;
}

// A part of one form of the token: all of it, or a window of kWindow bytes.
struct Piece {
  bool decoded;
  size_t at, len;
  std::string_view of(const Forms& f) const {
    return std::string_view(decoded ? f.decoded : f.raw).substr(at, len);
  }
};
constexpr size_t kWindow = 8;
constexpr size_t kWhole = 6;  // shorter tokens are found in texts by chance

std::vector<Piece> piecesOf(const Forms& f) {
  std::vector<Piece> out;
  for (bool decoded : {false, true}) {
    size_t len = (decoded ? f.decoded : f.raw).size();
    if (len >= kWhole) out.push_back({decoded, 0, len});
    for (size_t at = 0; len > kWindow && at + kWindow <= len; ++at) {
      out.push_back({decoded, at, kWindow});
    }
  }
  return out;
}

// True when the rejection of the link with its token moved by `by` holds the
// same piece of the moved token: the error follows the token, so it quotes it.
bool followsMovedToken(std::string_view text, size_t at, size_t len, const Piece& piece, int by) {
  std::string moved = shifted(text.substr(at, len), by);
  std::string other(text);
  other.replace(at, len, moved);
  auto q = vdpc::enroll::ParseQR(other);
  if (q) return false;
  Forms f = formsOf(moved);
  if (piece.decoded && f.decoded.empty()) return false;
  return q.error().text().find(piece.of(f)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = vdpc::enroll::ParseQR(text);
  if (p) {
    if (p->Code.empty() || p->Token.empty()) __builtin_trap();
    return 0;
  }
  // A rejection never quotes the token, whole, decoded or in part, however
  // the link is broken.
  size_t at = text.find("token=");
  if (at == std::string_view::npos) return 0;
  at += 6;
  std::string_view token = text.substr(at);
  token = token.substr(0, token.find_first_of("&#"));
  const Forms forms = formsOf(token);
  const std::string error = p.error().text();
  for (const Piece& piece : piecesOf(forms)) {
    std::string_view bytes = piece.of(forms);
    if (error.find(bytes) == std::string::npos) continue;
    // The bytes may also spell part of a fixed message or of a part of the
    // link that an error may name. Only an error that follows the token when
    // its letters and digits change (twice, so one more coincidence is not
    // enough) quotes it.
    Forms moved = formsOf(shifted(token, 1));
    if (piece.of(moved) == bytes) {
      // Six or more bytes as written without a letter or digit spell no fixed
      // text; a window of them may repeat another part of the link.
      if (!piece.decoded && piece.at == 0 && piece.len == token.size()) __builtin_trap();
      continue;
    }
    if (followsMovedToken(text, at, token.size(), piece, 1) &&
        followsMovedToken(text, at, token.size(), piece, 3))
      __builtin_trap();
  }
  return 0;
}
