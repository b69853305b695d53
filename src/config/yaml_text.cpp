#include "config/yaml_text.h"

#include <cstdio>

#include "support/text.h"

namespace vdpc::config {
namespace {

using support::Status;

// c-printable of YAML 1.2.
bool printable(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
         (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::unexpected<support::Error> failAt(int line, const std::string& what) {
  return support::fail("yaml: line " + std::to_string(line) + ": " + what);
}

Status checkYAMLCharacters(std::string_view s) {
  int line = 1;
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = support::decodeRune(s, i);
    if (r == support::kReplacementChar && size == 1) return failAt(line, "invalid UTF-8");
    if (!printable(r)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(r));
      return failAt(line, std::string("character ") + hex + " is not allowed");
    }
    if (r == '\n' || (r == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) ++line;
    i += size;
  }
  return {};
}

support::Result<std::string> yamlToUTF8(std::string_view s) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  int width = 1;
  bool big = false;
  if (b(0) == 0 && b(1) == 0 && ((b(2) == 0xFE && b(3) == 0xFF) || (b(2) == 0 && b(3) < 0x100))) {
    width = 4, big = true;
  } else if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
    width = 4;
  } else if (b(0) < 0x100 && b(0) != 0 && b(1) == 0 && b(2) == 0 && b(3) == 0) {
    width = 4;
  } else if ((b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0 && b(1) < 0x100)) {
    width = 2, big = true;
  } else if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) < 0x100 && b(0) != 0 && b(1) == 0)) {
    width = 2;
  }
  if (width == 1) return std::string(s);
  if (s.size() % width != 0) return support::fail("yaml: invalid UTF-" + std::to_string(width * 8));
  auto unit = [&](size_t i) {
    char32_t v = 0;
    for (int k = 0; k < width; ++k) v |= char32_t(b(i + k)) << (8 * (big ? width - 1 - k : k));
    return v;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += width) {
    char32_t r = unit(i);
    if (width == 2 && r >= 0xD800 && r <= 0xDBFF && i + 2 < s.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      return support::fail("yaml: invalid UTF-" + std::to_string(width * 8));
    }
    support::appendRune(out, r);
  }
  return out;
}

}  // namespace vdpc::config
