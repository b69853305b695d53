// Conversion from a Windows code page, apart from the choice of the page so
// that tests can name one.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vdpc::platform::win {

// The bytes read in codePage, as UTF-8; a byte that begins no character of
// the page becomes U+FFFD. CP_UTF8 passes the bytes unchanged.
std::string fromCodePage(std::string_view bytes, UINT codePage);

}  // namespace vdpc::platform::win
