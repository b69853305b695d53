#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "commands/handler.h"
#include "support/json.h"
#include "support/text.h"

namespace vdpc::commands {
namespace {

// Bounds the wall program, or the sending to the users' sessions.
constexpr auto kMessageTimeout = std::chrono::seconds(5);
constexpr std::string_view kMessagePrefix = "[Vellicore] ";

struct messagePayload {
  std::string Text;
  std::string Title;
};

std::string sessionsText(const support::Result<platform::SessionsReached>& sent) {
  if (!sent) return "message not shown: " + sent.error().text();
  if (sent->active == 0) return "message not shown: no user session is active";
  return "message sent to " + std::to_string(sent->reached) + " of " +
         std::to_string(sent->active) + " active session" + (sent->active == 1 ? "" : "s");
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
  auto bound = support::withTimeout(ctx, kMessageTimeout);
  res.OK = true;
  if (Host.messageSessions) {
    auto sent =
        Host.messageSessions(std::string(kMessagePrefix) + p.Title, std::string(text), *bound);
    res.Stdout = sessionsText(sent);
    return res;
  }
  // No message program on this PC is not a failure: the command still succeeds.
  if (auto wall = Host.lookPath("wall")) {
    platform::ProcessSpec procSpec;
    procSpec.program = *wall;
    procSpec.stdinText = std::string(kMessagePrefix) + p.Title + ": " + std::string(text);
    procSpec.ctx = &*bound;
    (void)Host.run(procSpec);
  }
  return res;
}

CommandResult Handler::lockWindows(CommandResult res) const {
  platform::ProcessSpec procSpec;
  procSpec.program = "rundll32.exe";
  procSpec.systemProgram = true;
  procSpec.args = {"user32.dll,LockWorkStation"};
  // From the service's session 0 the call would lock nothing and still succeed.
  auto run = [&]() -> support::Result<platform::DesktopRun> {
    if (Host.asService()) return Host.runAsConsoleUser(procSpec);
    auto r = Host.run(procSpec);
    if (!r) return support::fail(r.error());
    return platform::DesktopRun{.noUser = false, .result = std::move(*r)};
  }();
  if (run && run->noUser) {
    res.OK = true;
    res.Stdout = "no user is signed in at the console: the PC shows the sign-in screen";
    return res;
  }
  if (run && run->result.exitCode == 0) {
    res.OK = true;
    return res;
  }
  res.Error = "rundll32 LockWorkStation: " +
              (run ? "exit status " + std::to_string(run->result.exitCode) : run.error().text());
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
