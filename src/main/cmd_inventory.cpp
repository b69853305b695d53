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

  // Collection and posting are not built yet; refuse rather than pretend.
  log.error("inventory not built yet");
  return 1;
}

}  // namespace vdpc::daemon
