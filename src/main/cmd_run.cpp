#include "commands/handler.h"
#include "main/daemon.h"
#include "main/frontend.h"
#include "platform/service.h"
#include "platform/system.h"

namespace vdpc::daemon {

namespace {

int startDaemon(const std::vector<std::string>& args) {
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

}  // namespace

int runDaemon(const std::vector<std::string>& args) {
  const bool service = platform::startAsService(commands::kServiceName);
  const int status = startDaemon(args);
  // Only a start-up failure comes back; the service manager must hear its status.
  if (service) platform::exitNow(status);
  return status;
}

}  // namespace vdpc::daemon
