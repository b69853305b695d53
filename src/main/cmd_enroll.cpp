#include <chrono>

#include "api/client.h"
#include "enroll/enroll.h"
#include "main/frontend.h"
#include "main/loops.h"

namespace vdpc::daemon {

int runEnroll(const std::vector<std::string>& args) {
  FlagSet flags("enroll");
  flags.define("config", "path to config.yaml");
  flags.define("qr", "QR URL: vellicore://enroll?...");
  flags.define("code", "enrollment code");
  flags.define("token", "enrollment JWT");
  flags.define("api", "override API URL");
  auto started = start(flags, args);
  if (!started) return started.error();
  const support::Logger& log = *started->log;

  enroll::Payload payload;
  if (!flags.get("qr").empty()) {
    // A link wins over the hand-typed flags, whatever they hold.
    auto parsed = enroll::ParseQR(flags.get("qr"));
    if (!parsed) {
      log.error("qr parse", {{"err", parsed.error()}});
      return 1;
    }
    payload = std::move(*parsed);
  } else if (flags.get("code").empty() || flags.get("token").empty()) {
    log.error("either --qr OR (--code + --token) required");
    return 2;
  } else {
    payload = enroll::Payload{flags.get("code"), flags.get("token"), flags.get("api")};
  }

  auto pc = timedCollection(log, "enroll", [] { return enroll::DescribePC(); });
  auto ctx = support::withTimeout(support::background(), std::chrono::seconds(60));
  if (auto st = enroll::Run(*ctx, started->cfg, payload, pc, started->cfg.DeviceFile,
                            api::RouteLine(log));
      !st) {
    log.error("enroll", {{"err", st.error()}});
    return 1;
  }
  // Names systemctl on Windows: the agent's published line, byte for byte.
  log.info("enrollment successful; run systemctl enable --now vellicore-dpc to start daemon");
  return 0;
}

}  // namespace vdpc::daemon
