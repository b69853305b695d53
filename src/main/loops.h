// The daemon's periodic workers: heartbeats and inventory passes, each on a
// thread of its own holding the daemon's context.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "api/client.h"
#include "config/config.h"
#include "inventory/snapshot.h"
#include "support/context.h"
#include "support/logger.h"

namespace vdpc::daemon {

using CollectFn =
    std::function<support::Result<inventory::Snapshot>(const support::Context&, bool)>;

// The PC's own collection (PowerShell), as the loops and the subcommand take it.
support::Result<inventory::Snapshot> collectSnapshot(const support::Context& ctx, bool full);

// A configured period in seconds as a timer period; periods too long to count in
// nanoseconds never tick.
support::Clock::duration periodOf(int64_t seconds);

// One heartbeat at once, then one per tick until ctx ends.
void heartbeatLoop(const config::File& cfg, api::Client& api, const support::Context& ctx,
                   const support::Logger& log);

// Runs collect() and logs at DEBUG how long it took ("collection", with "what"
// and "ms"). Requests made with what it found get their deadline afterwards:
// on a slow PC the collection alone can outlast it, and each query has its own
// bound.
template <class F>
auto timedCollection(const support::Logger& log, std::string_view what, F&& collect) {
  auto t0 = support::Clock::now();
  auto out = collect();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(support::Clock::now() - t0);
  log.debug("collection", {{"what", what}, {"ms", static_cast<int64_t>(ms.count())}});
  return out;
}

struct InventoryTiming {
  support::Clock::duration firstDelay = std::chrono::seconds(30);
  support::Clock::duration passTimeout = std::chrono::seconds(60);
};

// First pass after firstDelay (a plain sleep), later ones on the schedule.
void inventoryLoop(const config::File& cfg, api::Client& api, const support::Context& ctx,
                   const support::Logger& log, const CollectFn& collect,
                   InventoryTiming timing = {});

// The inventory subcommand's one pass: collect, then post within postTimeout.
// Logs the outcome; returns the exit status (0, or 1 on a failure).
int inventoryOnce(api::Client& api, const support::Logger& log, const CollectFn& collect,
                  support::Clock::duration postTimeout);

// The hook behind the inventory refresh commands: collect, then post, with the
// command's own context.
std::function<support::Status(const support::Context&)> inventoryRefreshHook(api::Client& api,
                                                                             CollectFn collect);

}  // namespace vdpc::daemon
