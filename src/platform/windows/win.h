// Shared by the Windows implementation only: text conversions, system error
// texts and an owning handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace vdpc::platform::win {

// Invalid UTF-8 and unpaired surrogates become U+FFFD.
std::wstring toWide(std::string_view s);
std::string toUtf8(std::wstring_view s);

// A file path for the wide API, its forward slashes made backslashes: the same
// path to Windows, while Wine would take a leading slash for a Unix path.
std::wstring toWidePath(std::string_view path);

// "op path: <system message>" for a Win32 error code; path may be empty.
std::string errorText(std::string_view op, std::string_view path, DWORD code);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vdpc::platform::win
