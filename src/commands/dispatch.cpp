#include <chrono>
#include <exception>
#include <utility>

#include "commands/handler.h"

namespace vdpc::commands {

CommandResult Handler::Dispatch(const support::Context& ctx, const Envelope& env) const {
  CommandResult base;
  base.ID = env.ID;
  base.Type = env.Type;
  base.At = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  const std::string& t = env.Type;
  try {
    if (t == "script.run") return runScript(ctx, env, base);
    if (t == "lock") return lockWindows(base);
    if (t == "reboot" || t == "restart") return restartWindows(base);
    if (t == "wipe") return wipe(base);
    if (t == "send_message") return sendMessage(ctx, env, base);
    if (t == "locate") return locate(base);
    if (t == "inventory.refresh" || t == "request_inventory") return inventoryRefresh(ctx, base);
  } catch (const std::exception& e) {
    // Out of memory or threads: still an outcome the server hears about.
    base.OK = false;
    base.Error = e.what();
    return base;
  }
  base.Error = "unknown command type: " + t;
  return base;
}

CommandResult Handler::locate(CommandResult res) const {
  res.OK = true;
  // "linux-dpc" on Windows: the answer the server knows, byte for byte.
  res.Stdout = "linux-dpc: locate not supported (no GPS chip)";
  return res;
}

CommandResult Handler::inventoryRefresh(const support::Context& ctx, CommandResult res) const {
  if (!InventoryRefresh) {
    res.Error = "inventory refresh not wired";
    return res;
  }
  if (auto st = InventoryRefresh(ctx); !st) {
    res.Error = st.error().text();
    return res;
  }
  res.OK = true;
  return res;
}

}  // namespace vdpc::commands
