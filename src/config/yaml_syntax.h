// The YAML rules that yaml-cpp 0.7 does not enforce, checked before it reads a
// file: unclosed quoted scalars, tabs and missing indentation where YAML asks
// for spaces, lines that are neither a key nor a list item, empty flow entries,
// comments glued to text, stray document markers and directives, and
// characters YAML does not allow. What yaml-cpp rejects itself is left to it.
#pragma once

#include <string_view>

#include "support/error.h"

namespace vdpc::config {

// "yaml: line N: <what>" for the first such fault; UTF-16 and UTF-32 input
// (with or without a byte-order mark, as yaml-cpp reads it) is checked too.
support::Status checkYAMLSyntax(std::string_view text);

}  // namespace vdpc::config
