#include "support/json.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "support/hex.h"
#include "support/text.h"

namespace vdpc::support::json {
namespace {

constexpr int kMaxDepth = 1000;  // deep enough for any real document, safe for thread stacks

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("'\\x") + hexDigit(c >> 4) + hexDigit(c & 15) + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view doc) : s_(doc) {}

  Result<Value> document(bool firstOnly) {
    Value v;
    skipSpace();
    if (!value(v, 0)) return fail(err_);
    if (!firstOnly) {
      skipSpace();
      if (pos_ < s_.size()) {
        return fail("invalid character " + quoteChar(s_[pos_]) + " after top-level value");
      }
    }
    return v;
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  void skipSpace() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  bool error(std::string text) {
    if (err_.empty()) err_ = std::move(text);
    return false;
  }
  bool unexpectedEnd() { return error("unexpected end of JSON input"); }
  bool invalid(std::string_view context) {
    if (eof()) return unexpectedEnd();
    return error("invalid character " + quoteChar(peek()) + " " + std::string(context));
  }

  bool value(Value& v, int depth) {
    if (eof()) return unexpectedEnd();
    if (depth > kMaxDepth) return error("exceeded max depth");
    size_t start = pos_;
    bool ok = false;
    switch (peek()) {
      case '{':
        ok = object(v, depth);
        break;
      case '[':
        ok = array(v, depth);
        break;
      case '"':
        v.kind = Value::Kind::String;
        ok = string(v.text);
        break;
      case 't':
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        ok = literal("true");
        break;
      case 'f':
        v.kind = Value::Kind::Bool;
        ok = literal("false");
        break;
      case 'n':
        v.kind = Value::Kind::Null;
        ok = literal("null");
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          v.kind = Value::Kind::Number;
          ok = number(v.text);
        } else {
          return invalid("looking for beginning of value");
        }
    }
    if (ok) v.raw = s_.substr(start, pos_ - start);
    return ok;
  }

  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (eof()) return unexpectedEnd();
      if (peek() != static_cast<unsigned char>(word[i])) {
        return invalid("in literal " + std::string(word) + " (expecting " + quoteChar(word[i]) +
                       ")");
      }
    }
    return true;
  }

  bool digits() {
    if (eof()) return unexpectedEnd();
    if (peek() < '0' || peek() > '9') return invalid("in numeric literal");
    while (!eof() && peek() >= '0' && peek() <= '9') ++pos_;
    return true;
  }

  bool number(std::string& out) {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (eof()) return unexpectedEnd();
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!eof() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(char32_t& r) {
    r = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (eof()) return unexpectedEnd();
      int h = hexValue(peek());
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      r = r * 16 + h;
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (eof()) return unexpectedEnd();
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (eof()) return unexpectedEnd();
        unsigned char e = peek();
        ++pos_;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            char32_t r;
            if (!hex4(r)) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with a following \u low surrogate.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                char32_t lo;
                if (!hex4(lo)) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  pos_ = save;
                  r = kReplacementChar;
                }
              } else {
                r = kReplacementChar;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = kReplacementChar;
            }
            appendRune(out, r);
            break;
          }
          default:
            --pos_;
            return invalid("in string escape code");
        }
        continue;
      }
      auto d = decodeRune(s_, pos_);
      if (d.rune == kReplacementChar && d.size == 1) {
        appendRune(out, kReplacementChar);
      } else {
        out.append(s_.substr(pos_, d.size));
      }
      pos_ += d.size;
    }
  }

  bool object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++pos_;
    skipSpace();
    if (!eof() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (eof()) return unexpectedEnd();
      if (peek() != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (eof()) return unexpectedEnd();
      if (peek() != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      Value member;
      if (!value(member, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (eof()) return unexpectedEnd();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return invalid("after object key:value pair");
    }
  }

  bool array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++pos_;
    skipSpace();
    if (!eof() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      Value item;
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skipSpace();
      if (eof()) return unexpectedEnd();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return invalid("after array element");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
};

}  // namespace

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Number:
      return "number";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Object:
      return "object";
  }
  return "value";
}

Result<Value> parse(std::string_view doc) { return Parser(doc).document(false); }
Result<Value> parseFirst(std::string_view doc) { return Parser(doc).document(true); }

std::string typeError(const Value& v, std::string_view key, std::string_view want) {
  std::string what = kindName(v.kind);
  if (v.kind == Value::Kind::Number) what += " " + v.text;
  return "cannot unmarshal " + what + " into \"" + std::string(key) + "\" of type " +
         std::string(want);
}

void readText(const Value& v, std::string& out, Errors& errs, std::string_view key) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::String) return errs.add(typeError(v, key, "string"));
  out = v.text;
}

void readInt(const Value& v, int64_t& out, Errors& errs, std::string_view key) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Number) return errs.add(typeError(v, key, "int64"));
  const std::string& t = v.text;
  if (t.find_first_of(".eE") != std::string::npos) return errs.add(typeError(v, key, "int64"));
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(t.c_str(), &end, 10);
  if (errno == ERANGE || end != t.c_str() + t.size()) {
    return errs.add(typeError(v, key, "int64"));
  }
  out = static_cast<int64_t>(n);
}

void readBool(const Value& v, bool& out, Errors& errs, std::string_view key) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Bool) return errs.add(typeError(v, key, "bool"));
  out = v.boolean;
}

void readTexts(const Value& v, std::vector<std::string>& out, Errors& errs, std::string_view key) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Array) return errs.add(typeError(v, key, "[]string"));
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    out.emplace_back();
    readText(item, out.back(), errs, key);
  }
}

Fields& Fields::text(std::string_view key, std::string& out) {
  return custom(key, [&out, key](const Value& v, Errors& e) { readText(v, out, e, key); });
}
Fields& Fields::integer(std::string_view key, int64_t& out) {
  return custom(key, [&out, key](const Value& v, Errors& e) { readInt(v, out, e, key); });
}
Fields& Fields::boolean(std::string_view key, bool& out) {
  return custom(key, [&out, key](const Value& v, Errors& e) { readBool(v, out, e, key); });
}
Fields& Fields::texts(std::string_view key, std::vector<std::string>& out) {
  return custom(key, [&out, key](const Value& v, Errors& e) { readTexts(v, out, e, key); });
}
Fields& Fields::raw(std::string_view key, std::string& out) {
  custom(key, [&out](const Value& v, Errors&) { out.assign(v.raw); });
  bindings_.back().keepNull = true;
  return *this;
}
Fields& Fields::custom(std::string_view key, Reader read) {
  bindings_.push_back(Binding{key, std::move(read)});
  return *this;
}

const Fields::Binding* Fields::find(std::string_view key) const {
  for (const Binding& b : bindings_) {
    if (b.key == key) return &b;
  }
  for (const Binding& b : bindings_) {
    if (equalFold(b.key, key)) return &b;
  }
  return nullptr;
}

void Fields::read(const Value& v, Errors& errs, std::string_view what) const {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Object) return errs.add(typeError(v, what, "object"));
  for (const auto& [key, member] : v.members) {
    const Binding* b = find(key);
    if (b == nullptr) continue;
    if (member.kind == Value::Kind::Null && !b->keepNull) continue;
    b->read(member, errs);
  }
}

namespace {
Status decodeWith(Result<Value> parsed, const Fields& fields) {
  if (!parsed) return fail(parsed.error());
  Errors errs;
  fields.read(*parsed, errs);
  return errs.status();
}
}  // namespace

Status decode(std::string_view doc, const Fields& fields) { return decodeWith(parse(doc), fields); }
Status decodeFirst(std::string_view doc, const Fields& fields) {
  return decodeWith(parseFirst(doc), fields);
}

}  // namespace vdpc::support::json
