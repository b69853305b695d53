// Arguments that a runner could split, expand or leave quotes in.
#pragma once

#include <string>
#include <vector>

namespace vdpc::platform {

// Every argument must arrive alone and unchanged, whatever it holds: no shell,
// no splitting, no quoting left behind.
inline const std::vector<std::string> kHardArgs = {
    "",
    "plain",
    "two words",
    " ",
    "\t",
    " x  y ",
    "\"",
    "\"\"",
    "a\"b",
    "'q\"",
    "\\",
    "a\\",
    "a\\\\",
    "trailing\\\\\\",
    "a\\\"b",
    "\\\"",
    "a\\\\\"b",
    "C:\\Program Files\\dir\\",
    "\\\\server\\share\\",
    "new\nline",
    "%PATH%",
    "a;b",
    "$(touch vdpc-never)",
    "`id`",
    "*",
    "a&b|c<d>e^f(g)",
    "\"quoted arg\"",
    "  leading and trailing  ",
    "ünïcödé ✓ 😀",
};

}  // namespace vdpc::platform
