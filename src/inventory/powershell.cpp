#include <atomic>

#include "inventory/queries.h"
#include "platform/process.h"
#include "support/context.h"
#include "support/text.h"

namespace vdpc::inventory {
namespace {

std::atomic<int64_t> timeoutOverrideMs{0};

std::chrono::milliseconds queryTimeout() {
  int64_t ms = timeoutOverrideMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kQueryTimeout;
}

support::Result<std::string> runPowerShell(const std::string& command) {
  auto ctx = support::withTimeout(support::background(), queryTimeout());
  platform::ProcessSpec procSpec;
  procSpec.program = "powershell.exe";
  procSpec.args = {"-NoProfile", "-NonInteractive", "-Command", command};
  procSpec.out = {.capture = true, .cap = kMaxQueryOutput};
  procSpec.ctx = &*ctx;
  auto r = platform::runProcess(procSpec);
  if (!r) return support::fail(r.error());
  if (r->killed) return support::fail("powershell.exe: cut off after the query time limit");
  if (r->exitCode != 0) return support::fail("exit status " + std::to_string(r->exitCode));
  if (r->outTruncated) return support::fail("powershell.exe: output too large");
  return std::move(r->out);
}

}  // namespace

void setQueryTimeout(std::chrono::milliseconds t) { timeoutOverrideMs.store(t.count()); }

support::Result<std::string> psJSON(const std::string& query) {
  return runPowerShell(query + " | ConvertTo-Json -Compress -Depth 4");
}

support::Result<std::string> psPlain(const std::string& command) {
  auto out = runPowerShell(command);
  if (!out) return out;
  return std::string(support::trimSpace(*out));
}

}  // namespace vdpc::inventory
