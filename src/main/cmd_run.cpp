#include "main/daemon.h"
#include "main/frontend.h"

namespace vdpc::daemon {

int runDaemon(const std::vector<std::string>& args) {
  FlagSet flags("run");
  flags.define("config", "path to config.yaml");
  auto started = start(flags, args);
  if (!started) return started.error();
  const support::Logger& log = *started->log;
  const config::File& cfg = started->cfg;

  auto dev = config::LoadDevice(cfg.DeviceFile);
  if (!dev) {
    log.error("device.json missing; run `vellicore-dpc enroll` first", {{"err", dev.error()}});
    return 1;
  }
  log.info("loaded device", {{"device_id", dev->DeviceID}, {"tenant_id", dev->TenantID}});

  return serveDaemon(cfg, *dev, log);
}

}  // namespace vdpc::daemon
