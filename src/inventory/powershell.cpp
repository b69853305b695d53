#include "inventory/queries.h"
#include "platform/console_text.h"
#include "platform/process.h"
#include "support/context.h"
#include "support/text.h"

namespace vdpc::inventory {
namespace {

support::Result<std::string> runPowerShell(const Host& host, const std::string& command) {
  auto ctx = support::withTimeout(support::background(), host.queryTimeout);
  platform::ProcessSpec procSpec;
  procSpec.program = "powershell.exe";
  procSpec.systemProgram = true;
  procSpec.args = {"-NoProfile", "-NonInteractive", "-Command", command};
  procSpec.out = {.capture = true, .cap = kMaxQueryOutput};
  procSpec.ctx = &*ctx;
  auto r = host.run(procSpec);
  if (!r) return support::fail(r.error());
  if (r->killed) return support::fail("powershell.exe: cut off after the query time limit");
  if (r->exitCode != 0) return support::fail("exit status " + std::to_string(r->exitCode));
  if (r->outTruncated) return support::fail("powershell.exe: output too large");
  return platform::consoleOutputToUTF8(std::move(r->out));
}

}  // namespace

support::Result<std::string> psJSON(const Host& host, const std::string& query) {
  return runPowerShell(host, query + " | ConvertTo-Json -Compress -Depth 4");
}

support::Result<std::string> psPlain(const Host& host, const std::string& command) {
  auto out = runPowerShell(host, command);
  if (!out) return out;
  return std::string(support::trimSpace(*out));
}

}  // namespace vdpc::inventory
