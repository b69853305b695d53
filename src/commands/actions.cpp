#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "commands/handler.h"
#include "support/json.h"
#include "support/text.h"

namespace vdpc::commands {
namespace {

constexpr auto kWallTimeout = std::chrono::seconds(5);

struct messagePayload {
  std::string Text;
  std::string Title;
};

// The runner's text for a run that did not end with exit code 0.
std::string runFailure(const support::Result<platform::ProcessResult>& run) {
  if (!run) return run.error().text();
  return "exit status " + std::to_string(run->exitCode);
}

}  // namespace

CommandResult Handler::sendMessage(const support::Context& ctx, const Envelope& env,
                                   CommandResult res) const {
  messagePayload p;
  support::json::Fields fields;
  fields.text("text", p.Text).text("title", p.Title);
  const std::string& raw = env.Params.empty() ? env.Payload : env.Params;
  if (auto st = support::json::decode(raw, fields); !st) {
    res.Error = "bad payload: " + st.error().text();
    return res;
  }
  std::string_view text = support::trimSpace(p.Text);
  if (text.empty()) {
    res.Error = "empty text";
    return res;
  }
  // No message program on this PC is not a failure: the command still succeeds.
  if (auto wall = Host.lookPath("wall")) {
    auto wallCtx = support::withTimeout(ctx, kWallTimeout);
    platform::ProcessSpec procSpec;
    procSpec.program = *wall;
    procSpec.stdinText = "[Vellicore] " + p.Title + ": " + std::string(text);
    procSpec.ctx = &*wallCtx;
    (void)Host.run(procSpec);
  }
  res.OK = true;
  return res;
}

CommandResult Handler::lockWindows(CommandResult res) const {
  platform::ProcessSpec procSpec;
  procSpec.program = "rundll32.exe";
  procSpec.systemProgram = true;
  procSpec.args = {"user32.dll,LockWorkStation"};
  auto run = Host.run(procSpec);
  if (run && run->exitCode == 0) {
    res.OK = true;
    return res;
  }
  res.Error = "rundll32 LockWorkStation: " + runFailure(run);
  return res;
}

CommandResult Handler::restartWindows(CommandResult res) const {
  // Detached on purpose: the restart must outlive the command, which reports
  // success at once so that its final acknowledgement goes out in the delay.
  std::thread([run = Host.run, delay = Host.restartDelay] {
    std::this_thread::sleep_for(delay);
    platform::ProcessSpec procSpec;
    procSpec.program = "shutdown";
    procSpec.systemProgram = true;
    procSpec.args = {"/r", "/t", "5", "/f"};
    (void)run(procSpec);
  }).detach();
  res.OK = true;
  res.Stdout = "reboot scheduled in 5s via shutdown /r /t 5 /f";
  return res;
}

CommandResult Handler::wipe(CommandResult res) const {
  if (!Policy.AllowWipe) {
    res.Error = "wipe disabled by config (allow_wipe=false)";
    return res;
  }
  Host.removeTree(Host.dataDir());
  res.OK = true;
  res.Stdout = "wiped: ProgramData/Vellicore (full BitLocker wipe = TODO M42.5)";
  // Detached on purpose: it ends the whole process after the final
  // acknowledgement has had its chance to go out.
  std::thread([run = Host.run, exit = Host.exit, delay = Host.wipeDelay] {
    std::this_thread::sleep_for(delay);
    platform::ProcessSpec procSpec;
    procSpec.program = "sc";
    procSpec.systemProgram = true;
    procSpec.args = {"stop", kServiceName};
    (void)run(procSpec);
    exit(0);
  }).detach();
  return res;
}

}  // namespace vdpc::commands
