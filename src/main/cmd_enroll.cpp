#include "main/frontend.h"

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

  if (flags.get("qr").empty() && (flags.get("code").empty() || flags.get("token").empty())) {
    log.error("either --qr OR (--code + --token) required");
    return 2;
  }

  // Link parsing and redemption are not built yet; refuse rather than pretend.
  log.error("enrollment not built yet");
  return 1;
}

}  // namespace vdpc::daemon
