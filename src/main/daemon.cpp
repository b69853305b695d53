#include "main/daemon.h"

#include <chrono>
#include <optional>
#include <thread>

#include "api/client.h"
#include "commands/handler.h"
#include "main/allowlist.h"
#include "main/command_message.h"
#include "main/loops.h"
#include "mqtt/session.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "support/uri.h"

namespace vdpc::daemon {

namespace {
constexpr auto kFirstConnectLimit = std::chrono::seconds(30);
}  // namespace

int serveDaemon(const config::File& cfg, const config::DeviceState& dev,
                const support::Logger& log) {
  // A service is reported running now, its stops taken from here on, and the
  // slow start-up (the first connection) done after; a console keeps the
  // default effect of a stop signal until the daemon waits for one.
  const bool service = platform::runningAsService();
  std::optional<platform::StopSignals> signals;
  if (service) signals.emplace();

  const std::string broker = !dev.MQTTBroker.empty() ? dev.MQTTBroker : cfg.MQTTBroker;
  std::unique_ptr<api::Client> api = api::New(cfg.APIURL, dev.DeviceJWT, log);

  commands::Handler handler;
  handler.Log = &log;
  std::optional<support::Error> ignored;
  handler.Policy.ScriptWhitelist = parseScriptWhitelist(cfg, kScriptWhitelistPath, &ignored);
  if (ignored) log.warn("script allow-list file ignored", {{"err", *ignored}});
  for (const auto& folder : platform::untrustedPathFolders()) {
    log.warn("search path folder skipped: others can change it",
             {{"folder", folder.path}, {"who", folder.reason}});
  }
  handler.Policy.AllowWipe = cfg.AllowWipe;
  const CollectFn collect = collectSnapshot;
  handler.InventoryRefresh = inventoryRefreshHook(*api, collect);

  auto onMessage = commandMessageHandler(log, *api, handler);
  auto session =
      mqtt::New(onMessage, broker, dev.TenantID, dev.DeviceID, dev.DeviceJWT, cfg.SPKIPins, &log);
  if (!session) {
    log.error("mqtt client init", {{"err", session.error()}});
    return 1;
  }

  auto daemonCtx = support::withCancel(support::background());
  // The loops are never joined: shutdown ends the process without waiting for
  // them, and everything they use lives on this frame until then.
  auto startUp = [&] {
    const std::string shownBroker = support::maskPassword(broker);
    auto st = (*session)->Connect(kFirstConnectLimit);
    if (daemonCtx->done()) return;  // stopped during the wait
    if (!st) {
      log.error("mqtt connect", {{"err", st.error()}, {"broker", shownBroker}});
    } else {
      log.info("mqtt connected", {{"broker", shownBroker}});
    }
    std::thread([&] { heartbeatLoop(cfg, *api, *daemonCtx, log); }).detach();
    std::thread([&] { inventoryLoop(cfg, *api, *daemonCtx, log, collect); }).detach();
  };
  if (service) {
    std::thread(startUp).detach();  // a stop ends the wait: it is never joined either
  } else {
    startUp();
    signals.emplace();
  }
  signals->wait();

  log.info("shutting down");
  daemonCtx.cancel();
  (*session)->Disconnect();
  // Not a return: the loops and a running command still use this frame.
  platform::exitNow(0);
}

}  // namespace vdpc::daemon
