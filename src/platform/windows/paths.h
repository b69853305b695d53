// Windows path rules on UTF-8 text: separators, roots and tidying.
#pragma once

#include <string>
#include <string_view>

namespace vdpc::platform::win {

// Both separators are accepted; the result uses backslashes, has no doubled
// separators and no "." parts, and ".." removes the part before it (never
// climbing above a root).
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

// "X:\..." or "\\server\share\...": a path that does not depend on the current
// directory or drive.
bool isAbsolutePath(std::string_view path);

}  // namespace vdpc::platform::win
