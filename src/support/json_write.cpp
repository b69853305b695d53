#include "support/json_write.h"

#include "support/hex.h"
#include "support/text.h"

namespace vdpc::support::json {

void appendString(std::string& out, std::string_view s, Style style) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          if (style == Style::Body)
            out.append("\\b");
          else
            out.append("\\u0008");
          break;
        case '\f':
          if (style == Style::Body)
            out.append("\\f");
          else
            out.append("\\u000c");
          break;
        case '<':
        case '>':
        case '&':
          if (style == Style::Body) {
            out.append("\\u00");
            appendHexByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            appendHexByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto d = decodeRune(s, i);
    if (d.rune == kReplacementChar && d.size == 1) {
      out.append("\\ufffd");
    } else if (d.rune == 0x2028) {
      out.append("\\u2028");
    } else if (d.rune == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

std::string quote(std::string_view s, Style style) {
  std::string out;
  appendString(out, s, style);
  return out;
}

void appendScalar(std::string& out, const Scalar& v, Style style) {
  if (auto* s = std::get_if<std::string>(&v)) {
    appendString(out, *s, style);
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    out.append(std::to_string(*n));
  } else {
    out.append(std::get<bool>(v) ? "true" : "false");
  }
}

ObjectWriter::ObjectWriter(std::string& out, Style style) : out_(out), style_(style) {
  out_.push_back('{');
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendString(out_, k, style_);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view k, std::string_view v) {
  key(k);
  appendString(out_, v, style_);
  return *this;
}
ObjectWriter& ObjectWriter::integer(std::string_view k, int64_t v) {
  key(k);
  out_.append(std::to_string(v));
  return *this;
}
ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
  key(k);
  out_.append(v ? "true" : "false");
  return *this;
}
ObjectWriter& ObjectWriter::null(std::string_view k) {
  key(k);
  out_.append("null");
  return *this;
}
ObjectWriter& ObjectWriter::scalar(std::string_view k, const Scalar& v) {
  key(k);
  appendScalar(out_, v, style_);
  return *this;
}
ObjectWriter& ObjectWriter::rawValue(std::string_view k, std::string_view v) {
  key(k);
  out_.append(v);
  return *this;
}
void ObjectWriter::close() { out_.push_back('}'); }

}  // namespace vdpc::support::json
