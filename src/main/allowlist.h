// Where the programs that "script.run" may start come from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/error.h"

namespace vdpc::daemon {

// A Linux path on Windows too: the allow-list file's agreed place, byte for byte.
inline constexpr const char* kScriptWhitelistPath = "/etc/vellicore/script-whitelist";

// The configured list when it has entries, taken as it is; else the entries of
// the allow-list file (trimmed, blank and "#" lines skipped). An unreadable file
// gives an empty list, which allows nothing. So does a file that others than
// the system's administrators can change (on Windows the fixed path lies on
// the current drive, where any user may make the folder): why goes to
// *ignored for the caller to tell. Never fails, never logs.
std::vector<std::string> parseScriptWhitelist(const config::File& cfg,
                                              const std::string& path = kScriptWhitelistPath,
                                              std::optional<support::Error>* ignored = nullptr);

}  // namespace vdpc::daemon
