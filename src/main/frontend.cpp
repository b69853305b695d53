#include "main/frontend.h"

#include "platform/system.h"

namespace vdpc::daemon {

std::shared_ptr<support::Logger> setupLogger(std::string_view levelName) {
  return std::make_shared<support::Logger>(
      support::parseLevel(levelName), [](std::string_view line) { platform::writeStderr(line); });
}

std::expected<Started, int> start(FlagSet& flags, const std::vector<std::string>& args) {
  std::string out;
  if (auto status = flags.parse(args, out)) {
    platform::writeStderr(out);
    return std::unexpected(*status);
  }
  auto cfg = config::LoadFile(flags.get("config"));
  if (!cfg) {
    platform::writeStderr("config load: " + cfg.error().text() + "\n");
    return std::unexpected(1);
  }
  Started s{std::move(*cfg), nullptr};
  s.log = setupLogger(s.cfg.LogLevel);
  return s;
}

}  // namespace vdpc::daemon
