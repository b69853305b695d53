// The one place that writes JSON. Byte-exact output is part of the interface:
//  - Body style (request bodies, device state, snapshot): \" \\ \b \f \n \r \t,
//    other control bytes as \u00xx, < > & as \u003c \u003e \u0026, U+2028/U+2029
//    escaped, each invalid UTF-8 byte as \ufffd.
//  - Log style (log lines): the same but \b and \f as \u0008/\u000c and < > &
//    written as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vdpc::support::json {

enum class Style { Body, Log };

void appendString(std::string& out, std::string_view s, Style style = Style::Body);
std::string quote(std::string_view s, Style style = Style::Body);

// A scalar for small maps such as a command result.
using Scalar = std::variant<std::string, int64_t, bool>;
void appendScalar(std::string& out, const Scalar& v, Style style = Style::Body);

// Compact object writer: {"k":v,...} with no blanks, keys in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out, Style style = Style::Body);
  ObjectWriter& text(std::string_view key, std::string_view v);
  ObjectWriter& integer(std::string_view key, int64_t v);
  ObjectWriter& boolean(std::string_view key, bool v);
  ObjectWriter& null(std::string_view key);
  ObjectWriter& scalar(std::string_view key, const Scalar& v);
  // v must already be valid JSON.
  ObjectWriter& rawValue(std::string_view key, std::string_view v);
  void close();

 private:
  void key(std::string_view k);
  std::string& out_;
  Style style_;
  bool first_ = true;
};

}  // namespace vdpc::support::json
