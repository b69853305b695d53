// The daemon's periodic workers: heartbeats and inventory passes, each on a
// thread of its own holding the daemon's context.
#pragma once

#include <chrono>
#include <functional>

#include "api/client.h"
#include "config/config.h"
#include "inventory/snapshot.h"
#include "support/context.h"
#include "support/logger.h"

namespace vdpc::daemon {

using CollectFn =
    std::function<support::Result<inventory::Snapshot>(const support::Context&, bool)>;

// A configured period in seconds as a timer period; periods too long to count in
// nanoseconds never tick.
support::Clock::duration periodOf(int64_t seconds);

// One heartbeat at once, then one per tick until ctx ends.
void heartbeatLoop(const config::File& cfg, api::Client& api, const support::Context& ctx,
                   const support::Logger& log);

struct InventoryTiming {
  support::Clock::duration firstDelay = std::chrono::seconds(30);
  support::Clock::duration passTimeout = std::chrono::seconds(60);
};

// First pass after firstDelay (a plain sleep), later ones on the schedule.
void inventoryLoop(const config::File& cfg, api::Client& api, const support::Context& ctx,
                   const support::Logger& log, const CollectFn& collect,
                   InventoryTiming timing = {});

// The hook behind the inventory refresh commands: collect, then post, with the
// command's own context.
std::function<support::Status(const support::Context&)> inventoryRefreshHook(api::Client& api,
                                                                             CollectFn collect);

}  // namespace vdpc::daemon
