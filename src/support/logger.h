// The process logger: one JSON object per line, members time, level, msg, then
// the attributes in call order. Each line is formatted whole, then handed to the
// sink once under the logger's lock, so lines from different threads never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json_write.h"

namespace vdpc::support {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<int64_t>(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  std::string_view key;
  json::Scalar value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  Logger(Level threshold, Sink sink, Now now = {});

  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(threshold_); }
  Level threshold() const { return threshold_; }

  void log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Debug, msg, attrs);
  }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Info, msg, attrs);
  }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Warn, msg, attrs);
  }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    log(Level::Error, msg, attrs);
  }

 private:
  Level threshold_;
  Sink sink_;
  Now now_;
  mutable std::mutex mu_;
};

// "debug", "warn", "error" (any case) map to their levels; anything else is Info.
Level parseLevel(std::string_view name);
const char* levelName(Level l);

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local offset, or Z.
std::string formatLocalTime(std::chrono::system_clock::time_point t);

// A logger that drops everything: for callers that are given none.
const Logger& discardLogger();

}  // namespace vdpc::support
