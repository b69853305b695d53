// Hexadecimal digits, both ways: one table for every hex the agent writes
// (lower case unless a peer's grammar asks for upper) and one reader.
#pragma once

#include <string>

namespace vdpc::support {

enum class HexCase { Lower, Upper };

// The digit for v (0-15).
constexpr char hexDigit(unsigned v, HexCase c = HexCase::Lower) {
  return (c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[v & 15];
}

// Appends b as two digits, high first.
inline void appendHexByte(std::string& out, unsigned char b, HexCase c = HexCase::Lower) {
  out.push_back(hexDigit(b >> 4, c));
  out.push_back(hexDigit(b & 15, c));
}

// The value of a hex digit of either case; -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

}  // namespace vdpc::support
