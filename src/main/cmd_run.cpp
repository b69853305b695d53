#include "commands/handler.h"
#include "main/daemon.h"
#include "main/frontend.h"
#include "platform/service.h"
#include "platform/system.h"

namespace vdpc::daemon {

namespace {

int startDaemon(const std::vector<std::string>& args, FailureNote* failure, bool asService) {
  FlagSet flags("run");
  flags.define("config", "path to config.yaml");
  auto started = start(flags, args, failure, asService);
  if (!started) return started.error();
  const support::Logger& log = *started->log;
  const config::File& cfg = started->cfg;

  if (asService) {
    const std::string device = cfg.DeviceFile.empty()
                                   ? platform::programDataDefault(config::kDefaultDevicePath)
                                   : cfg.DeviceFile;
    if (auto st = serviceMayUse(device); !st) {
      log.error("device.json refused", {{"err", st.error()}});
      return 1;
    }
  }
  auto dev = config::LoadDevice(cfg.DeviceFile);
  if (!dev) {
    log.error("device.json missing; run `vellicore-dpc enroll` first", {{"err", dev.error()}});
    return 1;
  }
  log.info("loaded device", {{"device_id", dev->DeviceID}, {"tenant_id", dev->TenantID}});

  return serveDaemon(cfg, *dev, log);
}

}  // namespace

ServiceCalls ServiceCalls::system() {
  return {platform::startAsService, platform::reportServiceStartFailure,
          [](int status) { platform::exitNow(status); }};
}

int runDaemon(const std::vector<std::string>& args) {
  return runDaemon(args, ServiceCalls::system());
}

int runDaemon(const std::vector<std::string>& args, const ServiceCalls& calls) {
  if (!calls.start(commands::kServiceName)) return startDaemon(args, nullptr, false);
  FailureNote failure;
  const int status = startDaemon(args, &failure, true);
  // Only a start-up failure comes back; the service manager must hear its
  // status, and administrators why.
  if (status != 0) {
    const std::string why = failure.text();
    calls.startFailed(why.empty() ? "exit status " + std::to_string(status) : why);
  }
  calls.exit(status);
  return status;
}

}  // namespace vdpc::daemon
