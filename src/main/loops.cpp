#include "main/loops.h"

#include <limits>
#include <thread>

#include "inventory/inventory.h"
#include "support/ticker.h"

namespace vdpc::daemon {

using support::Clock;

support::Result<inventory::Snapshot> collectSnapshot(const support::Context& ctx, bool full) {
  return inventory::CollectSnapshot(ctx, full);
}

Clock::duration periodOf(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<Clock::duration::rep>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) return Clock::duration::max();
  return std::chrono::seconds(seconds);
}

void heartbeatLoop(const config::File& cfg, api::Client& api, const support::Context& ctx,
                   const support::Logger& log) {
  support::Ticker ticker(periodOf(cfg.HeartbeatS));
  if (auto st = api.Beat(ctx); !st) log.warn("heartbeat initial", {{"err", st.error()}});
  while (ticker.wait(ctx)) {
    if (auto st = api.Beat(ctx); !st) log.warn("heartbeat", {{"err", st.error()}});
  }
}

void inventoryLoop(const config::File& cfg, api::Client& api, const support::Context& ctx,
                   const support::Logger& log, const CollectFn& collect, InventoryTiming timing) {
  support::Ticker ticker(periodOf(cfg.InventoryS));
  // Not cut short by shutdown: the process ends without waiting for this thread.
  std::this_thread::sleep_for(timing.firstDelay);
  do {
    auto snap = timedCollection(log, "inventory", [&] { return collect(ctx, false); });
    if (!snap) {
      log.warn("inventory collect", {{"err", snap.error()}});
      continue;
    }
    auto pass = support::withTimeout(ctx, timing.passTimeout);
    if (auto st = api.Inventory(*pass, *snap); !st)
      log.warn("inventory POST", {{"err", st.error()}});
  } while (ticker.wait(ctx));
}

int inventoryOnce(api::Client& api, const support::Logger& log, const CollectFn& collect,
                  support::Clock::duration postTimeout) {
  auto snap =
      timedCollection(log, "inventory", [&] { return collect(support::background(), true); });
  if (!snap) {
    log.error("collect", {{"err", snap.error()}});
    return 1;
  }
  auto ctx = support::withTimeout(support::background(), postTimeout);
  if (auto st = api.Inventory(*ctx, *snap); !st) {
    log.error("post", {{"err", st.error()}});
    return 1;
  }
  log.info("inventory posted", {{"packages", snap->PackageCount}, {"distro", snap->DistroName}});
  return 0;
}

std::function<support::Status(const support::Context&)> inventoryRefreshHook(api::Client& api,
                                                                             CollectFn collect) {
  return [&api, collect = std::move(collect)](const support::Context& ctx) -> support::Status {
    auto snap = collect(ctx, true);
    if (!snap) return support::fail(snap.error());
    return api.Inventory(ctx, *snap);
  };
}

}  // namespace vdpc::daemon
