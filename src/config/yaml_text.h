// The text under the YAML syntax: its encoding and the characters YAML allows.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace vdpc::config {

// UTF-16 and UTF-32 (found as YAML finds them: by the byte-order mark, or by
// the zero bytes of the first character) turned into UTF-8; UTF-8 unchanged.
support::Result<std::string> yamlToUTF8(std::string_view text);

// "yaml: line N: what", the form of every error about a YAML text; a Status or
// a Result of any type.
std::unexpected<support::Error> failAt(int line, const std::string& what);

// Valid UTF-8 made only of the printable characters of YAML 1.2;
// "yaml: line N: ..." otherwise.
support::Status checkYAMLCharacters(std::string_view utf8);

}  // namespace vdpc::config
