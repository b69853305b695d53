#include "support/error.h"

#include <cstring>

namespace vdpc::support {

Error Error::wrap(std::string_view prefix, Error cause) {
  Error e;
  e.text_.reserve(prefix.size() + 2 + cause.text_.size());
  e.text_.append(prefix).append(": ").append(cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(std::string_view text) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->text_ == text) return true;
  }
  return false;
}

std::string errnoText(std::string_view op, std::string_view path, int err) {
  std::string s;
  s.append(op);
  if (!path.empty()) s.append(" ").append(path);
  s.append(": ").append(std::strerror(err));
  return s;
}

}  // namespace vdpc::support
