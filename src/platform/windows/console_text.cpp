#include "platform/console_text.h"

#include "platform/windows/code_page.h"
#include "platform/windows/win.h"

namespace vdpc::platform {
namespace win {

std::string fromCodePage(std::string_view bytes, UINT codePage) {
  if (codePage == CP_UTF8) return std::string(bytes);
  auto convert = [codePage](std::string_view part, std::wstring& out) {
    int n = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, part.data(),
                                  static_cast<int>(part.size()), nullptr, 0);
    if (n <= 0) return false;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, part.data(),
                          static_cast<int>(part.size()), out.data() + at, n);
    return true;
  };
  std::wstring wide;
  if (bytes.empty() || convert(bytes, wide)) return toUtf8(wide);
  // Some byte is invalid in the code page (a double-byte one): one character at
  // a time, U+FFFD for each byte that starts none.
  wide.clear();
  for (size_t i = 0; i < bytes.size();) {
    size_t len =
        ::IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[i])) && i + 1 < bytes.size() ? 2 : 1;
    if (convert(bytes.substr(i, len), wide)) {
      i += len;
    } else {
      wide.push_back(L'\uFFFD');
      ++i;
    }
  }
  return toUtf8(wide);
}

}  // namespace win

std::string consoleOutputToUTF8(std::string bytes) {
  return win::fromCodePage(bytes, ::GetOEMCP());
}

}  // namespace vdpc::platform
