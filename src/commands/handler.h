// Remote commands: one decoded command in, one outcome record out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/service.h"
#include "platform/sessions.h"
#include "support/context.h"
#include "support/error.h"
#include "support/logger.h"

namespace vdpc::commands {

// One command as received; Payload and Params hold the raw JSON bytes of their
// values (null kept as the text null), empty when the key was missing.
struct Envelope {
  std::string ID;
  std::string Type;
  std::string Payload;
  std::string Params;
  // Read from the message and checked for its type; no command acts on it yet.
  int64_t Expires = 0;
};

struct Policy {
  std::vector<std::string> ScriptWhitelist;
  bool AllowWipe = false;
};

struct CommandResult {
  std::string ID;
  std::string Type;
  bool OK = false;
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  std::string Error;
  int64_t At = 0;  // Unix seconds
};

using RefreshFunc = std::function<support::Status(const support::Context&)>;

// What the actions need of the host: the programs they start, and the rest of
// the system. The defaults act on the real system; tests replace them to
// observe delayed steps and the process exit without dying.
struct Host : platform::ProgramRunner {
  std::function<std::string()> dataDir = defaultDataDir;
  std::function<void(const std::string&)> removeTree = defaultRemoveTree;
  std::function<void(int)> exit = defaultExit;
  // A Windows service has no desktop: the lock runs as the console's user, and
  // messages go to the users' sessions where the system has them (else wall).
  std::function<bool()> asService = platform::runningAsService;
  std::function<support::Result<platform::DesktopRun>(const platform::ProcessSpec&)>
      runAsConsoleUser = platform::runAsConsoleUser;
  platform::MessageSessionsFn messageSessions = platform::sessionMessages();
  std::chrono::milliseconds restartDelay{2000};
  std::chrono::milliseconds wipeDelay{3000};

  static std::string defaultDataDir();
  static void defaultRemoveTree(const std::string& path);
  static void defaultExit(int status);
};

// The Windows service the agent runs as; the wipe stops it.
inline constexpr const char* kServiceName = "VellicoreDPC";

inline constexpr size_t kOutputKeep = 8192;
inline constexpr std::string_view kTruncatedMark = "...[truncated]";

// Built once by the daemon and only read afterwards, from any thread.
struct Handler {
  // Part of the handler as the daemon builds it; the commands report through
  // their results and never log, so nothing writes to it yet.
  const support::Logger* Log = &support::discardLogger();
  commands::Policy Policy;
  RefreshFunc InventoryRefresh;  // may be empty
  commands::Host Host;

  // Never fails as a whole: every outcome, an unknown type included, is a result.
  CommandResult Dispatch(const support::Context& ctx, const Envelope& env) const;

  CommandResult runScript(const support::Context& ctx, const Envelope& env,
                          CommandResult res) const;
  bool isAllowed(std::string_view command) const;
  CommandResult sendMessage(const support::Context& ctx, const Envelope& env,
                            CommandResult res) const;
  CommandResult lockWindows(CommandResult res) const;
  CommandResult restartWindows(CommandResult res) const;
  CommandResult wipe(CommandResult res) const;
  CommandResult locate(CommandResult res) const;
  CommandResult inventoryRefresh(const support::Context& ctx, CommandResult res) const;
};

// At most kOutputKeep bytes, then kTruncatedMark when more followed; counts bytes.
std::string truncate(std::string_view text);

}  // namespace vdpc::commands
