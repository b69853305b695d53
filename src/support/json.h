// The one place that reads JSON. Every record is read through Fields, so the
// rules hold everywhere: one value per document, keys matched exactly and then
// without regard to case, strict types (integers without fraction or exponent,
// within int64), null leaves a field empty, invalid UTF-8 in strings becomes
// U+FFFD. A read keeps going after a type error and reports the first one at the
// end: strict callers discard the record on error, tolerant ones keep what was read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace vdpc::support::json {

struct Value {
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: decoded text; Number: the literal as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  std::string_view raw;  // the value's bytes in the parsed document
};

const char* kindName(Value::Kind k);

// Exactly one value, with only JSON white space around it.
Result<Value> parse(std::string_view doc);
// The first value of the document; whatever follows it is not looked at.
Result<Value> parseFirst(std::string_view doc);

// Collects the first error of a read and lets the read go on.
class Errors {
 public:
  void add(std::string text) {
    if (!failed_) {
      failed_ = true;
      first_ = Error(std::move(text));
    }
  }
  void add(const Error& e) { add(e.text()); }
  bool ok() const { return !failed_; }
  Status status() const {
    if (failed_) return fail(first_);
    return {};
  }

 private:
  bool failed_ = false;
  Error first_;
};

std::string typeError(const Value& v, std::string_view key, std::string_view want);

// Field readers: null leaves the target untouched; a wrong kind adds an error.
void readText(const Value& v, std::string& out, Errors& errs, std::string_view key);
void readInt(const Value& v, int64_t& out, Errors& errs, std::string_view key);
void readBool(const Value& v, bool& out, Errors& errs, std::string_view key);
void readTexts(const Value& v, std::vector<std::string>& out, Errors& errs, std::string_view key);

// Binds JSON keys to the fields of one record.
class Fields {
 public:
  using Reader = std::function<void(const Value&, Errors&)>;

  Fields& text(std::string_view key, std::string& out);
  Fields& integer(std::string_view key, int64_t& out);
  Fields& boolean(std::string_view key, bool& out);
  Fields& texts(std::string_view key, std::vector<std::string>& out);
  // The value's bytes exactly as written; null is kept as the four characters null.
  Fields& raw(std::string_view key, std::string& out);
  Fields& custom(std::string_view key, Reader read);

  // Reads an object into the bound fields. null reads nothing; any other
  // non-object is a type error. Members are taken in order, so a later member
  // for the same field wins.
  void read(const Value& v, Errors& errs, std::string_view what = "object") const;

 private:
  struct Binding {
    std::string_view key;
    Reader read;
    bool keepNull = false;
  };
  const Binding* find(std::string_view key) const;
  std::vector<Binding> bindings_;
};

// A list of records: null gives none; a non-list is a type error and reads
// nothing; an element that does not fit stays in the list with what did fit.
template <class T, class Bind>
void readRecords(const Value& v, std::vector<T>& out, Errors& errs, std::string_view key,
                 Bind bind) {
  if (v.kind == Value::Kind::Null) return;
  if (v.kind != Value::Kind::Array) {
    errs.add(typeError(v, key, "array"));
    return;
  }
  out.reserve(out.size() + v.items.size());
  for (const Value& item : v.items) {
    out.emplace_back();
    Fields f = bind(out.back());
    f.read(item, errs, key);
  }
}

// parse() then read: a syntax error reads nothing and is returned; otherwise the
// first type error (if any) is returned after everything that fits was read.
Status decode(std::string_view doc, const Fields& fields);
// Same, for the first value of the document only.
Status decodeFirst(std::string_view doc, const Fields& fields);

}  // namespace vdpc::support::json
