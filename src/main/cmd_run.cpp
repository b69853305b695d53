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

  // The daemon itself (API client, command handler, MQTT session, loops and
  // signal handling) is not built yet; refuse rather than pretend to run.
  log.error("daemon not built yet");
  return 1;
}

}  // namespace vdpc::daemon
