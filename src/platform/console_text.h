// Text that console programs write to a pipe, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vdpc::platform {

// What a console program wrote, as UTF-8. On Windows, console programs such as
// Windows PowerShell write redirected output in their console's code page: the
// OEM code page, for a program started without the agent's console. Bytes that
// are invalid in it become U+FFFD. Elsewhere programs write UTF-8: the bytes
// pass unchanged, and a reader makes U+FFFD of invalid ones.
std::string consoleOutputToUTF8(std::string bytes);

}  // namespace vdpc::platform
