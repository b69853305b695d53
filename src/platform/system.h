// Process-wide facts and actions of the host system.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vdpc::platform {

std::optional<std::string> getEnv(const std::string& name);
support::Result<std::string> hostName();

// Writes the bytes to standard error in one call where the system allows it;
// failures are ignored.
void writeStderr(std::string_view bytes);
void writeStdout(std::string_view bytes);

// Ends the process at once with the status: no destructors, no atexit handlers.
[[noreturn]] void exitNow(int status);

// The data directory under ProgramData: ProgramData (or C:\ProgramData when
// unset or empty) joined with name by the host's path rules.
std::string programDataPath(std::string_view name);

}  // namespace vdpc::platform
