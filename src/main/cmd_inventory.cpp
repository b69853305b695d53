#include <chrono>

#include "api/client.h"
#include "main/frontend.h"
#include "main/loops.h"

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

  auto client = api::New(started->cfg.APIURL, dev->DeviceJWT, log);
  return inventoryOnce(*client, log, collectSnapshot, std::chrono::seconds(90));
}

}  // namespace vdpc::daemon
