#include <chrono>

#include "api/client.h"
#include "inventory/inventory.h"
#include "main/frontend.h"

namespace vdpc::daemon {

int runInventoryOnce(const std::vector<std::string>& args) {
  FlagSet flags("inventory");
  flags.define("config", "path to config.yaml");
  auto started = start(flags, args);
  if (!started) return started.error();
  const support::Logger& log = *started->log;

  auto dev = config::LoadDevice(started->cfg.DeviceFile);
  if (!dev) {
    log.error("device.json missing", {{"err", dev.error()}});
    return 1;
  }

  // One deadline for the collection and the post: a slow collection shortens the post.
  auto ctx = support::withTimeout(support::background(), std::chrono::seconds(90));
  auto snap = inventory::CollectSnapshot(*ctx, true);
  if (!snap) {
    log.error("collect", {{"err", snap.error()}});
    return 1;
  }
  auto client = api::New(started->cfg.APIURL, dev->DeviceJWT, log);
  if (auto st = client->Inventory(*ctx, *snap); !st) {
    log.error("post", {{"err", st.error()}});
    return 1;
  }
  log.info("inventory posted", {{"packages", snap->PackageCount}, {"distro", snap->DistroName}});
  return 0;
}

}  // namespace vdpc::daemon
