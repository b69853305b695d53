// Small text helpers shared by every package: UTF-8 walking the way the agent's
// peers expect it (one U+FFFD per invalid byte), Unicode trimming, case folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vdpc::support {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte
};

// Decodes the rune at s[pos]; an invalid or truncated sequence yields
// (U+FFFD, 1), so each bad byte becomes one replacement character.
DecodedRune decodeRune(std::string_view s, size_t pos);
void appendRune(std::string& out, char32_t r);
// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string toValidUTF8(std::string_view s);

// Unicode white space: \t \n \v \f \r, blank, U+0085, U+00A0 and category Zs/Zl/Zp.
bool isSpace(char32_t r);
std::string_view trimSpace(std::string_view s);

// Whether s holds an ASCII control character (below 0x20, or DEL): what must
// never reach a header line, a log line or a URL unescaped.
bool hasControlASCII(std::string_view s);

std::string toLowerASCII(std::string_view s);
// Lower-cases ASCII, Latin-1 and the two non-ASCII letters that lower-case to
// ASCII (U+0130 -> i, U+212A -> k); enough to compare against ASCII words.
std::string toLowerForCompare(std::string_view s);
// Case-insensitive equality under simple Unicode folding, as used for JSON keys
// (ASCII letters, plus U+212A matching k and U+017F matching s).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace vdpc::support
