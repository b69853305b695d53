#include <chrono>
#include <string>
#include <vector>

#include "commands/handler.h"
#include "support/json.h"

namespace vdpc::commands {
namespace {

struct scriptPayload {
  std::string Command;
  std::vector<std::string> Args;
  std::string Stdin;
  int64_t TimeoutS = 0;
  bool ExpectOut = false;  // read for type checking only; output is always captured
};

constexpr int64_t kDefaultTimeoutS = 60;
constexpr int64_t kMaxTimeoutS = 300;

}  // namespace

std::string truncate(std::string_view text) {
  if (text.size() <= kOutputKeep) return std::string(text);
  std::string out(text.substr(0, kOutputKeep));
  out += kTruncatedMark;
  return out;
}

bool Handler::isAllowed(std::string_view command) const {
  for (const std::string& entry : Policy.ScriptWhitelist) {
    if (entry == command) return true;
  }
  return false;
}

CommandResult Handler::runScript(const support::Context& ctx, const Envelope& env,
                                 CommandResult res) const {
  scriptPayload p;
  support::json::Fields fields;
  fields.text("command", p.Command)
      .texts("args", p.Args)
      .text("stdin", p.Stdin)
      .integer("timeout_s", p.TimeoutS)
      .boolean("expect_output", p.ExpectOut);
  if (auto st = support::json::decode(env.Payload, fields); !st) {
    res.Error = "bad payload: " + st.error().text();
    return res;
  }
  if (p.Command.empty()) {
    res.Error = "empty command";
    return res;
  }
  if (!isAllowed(p.Command)) {
    res.Error = "command not in whitelist: " + p.Command;
    return res;
  }
  int64_t timeoutS = p.TimeoutS;
  if (timeoutS < 1 || timeoutS > kMaxTimeoutS) timeoutS = kDefaultTimeoutS;
  auto runCtx = support::withTimeout(ctx, std::chrono::seconds(timeoutS));

  platform::ProcessSpec procSpec;
  procSpec.program = p.Command;
  procSpec.args = std::move(p.Args);
  procSpec.stdinText = std::move(p.Stdin);
  // One byte past what is kept is enough for truncate() to see that more followed.
  procSpec.out = {.capture = true, .cap = kOutputKeep + 1};
  procSpec.err = {.capture = true, .cap = kOutputKeep + 1};
  procSpec.ctx = &*runCtx;

  auto run = Host.run(procSpec);
  if (!run) {
    res.Error = run.error().text();
    return res;
  }
  res.Stdout = truncate(run->out);
  res.Stderr = truncate(run->err);
  if (run->exitCode == 0) {
    res.OK = true;
    return res;
  }
  res.ExitCode = static_cast<int64_t>(run->exitCode);
  res.Error = "exit " + std::to_string(res.ExitCode);
  return res;
}

}  // namespace vdpc::commands
