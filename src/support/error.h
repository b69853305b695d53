// Errors are values: a text plus an optional cause that wrapping keeps reachable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vdpc::support {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "prefix: <cause text>", with the cause kept for callers that look deeper.
  static Error wrap(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has exactly this text.
  bool is(std::string_view text) const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> wrapped(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

// Text of the last OS error (errno), e.g. "open /x: No such file or directory".
std::string errnoText(std::string_view op, std::string_view path, int err);

}  // namespace vdpc::support
