// Process-wide facts and actions of the host system.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A default path written under C:\ProgramData. On Windows it follows the
// system's ProgramData folder where that lies elsewhere (whatever the
// process's ProgramData variable says); other systems keep it as written.
std::string programDataDefault(std::string_view fixedPath);

// The machine's proxy for a request to url (http or https), for programs that
// have no proxy variables. On Windows, in this order: the static WinHTTP
// setting (`netsh winhttp set proxy`) as written there; else the proxy script
// of this account's auto-config URL, then one found by automatic discovery
// (WPAD), whose answers are kept a while per scheme, host and port. None on
// other systems, when the machine goes direct, or when discovery fails or
// takes too long (the request then goes direct rather than wait).
struct SystemProxy {
  enum class Source { setting, script };
  std::string servers;  // "host:port", or per scheme: "http=host:port;https=host:port"
  std::string bypass;   // "<local>;*.example.com;10.*" (a script's answer has none)
  Source source = Source::setting;
  bool operator==(const SystemProxy&) const = default;
};
std::optional<SystemProxy> systemProxy(const std::string& url);

// The program's arguments in UTF-8, the program's name first. On Windows they
// come from the wide-character command line: the narrow argv is in the ANSI
// code page and loses every character outside it.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace vdpc::platform
