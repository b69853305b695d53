#include "main/frontend.h"

#include "main/log_file.h"
#include "platform/service.h"
#include "platform/system.h"

namespace vdpc::daemon {

namespace {

std::string serviceLogPath() {
  return platform::programDataDefault(config::kDefaultServiceLogPath);
}

}  // namespace

std::shared_ptr<support::Logger> setupLogger(std::string_view levelName,
                                             const std::string& logFile) {
  const support::Level level = support::parseLevel(levelName);
  if (logFile.empty()) {
    return std::make_shared<support::Logger>(
        level, [](std::string_view line) { platform::writeStderr(line); });
  }
  auto file = std::make_shared<RotatingLog>(logFile, kLogFileBytes, kLogFiles);
  return std::make_shared<support::Logger>(level,
                                           [file](std::string_view line) { file->write(line); });
}

std::expected<Started, int> start(FlagSet& flags, const std::vector<std::string>& args) {
  std::string out;
  if (auto status = flags.parse(args, out)) {
    platform::writeStderr(out);
    return std::unexpected(*status);
  }
  auto cfg = config::LoadFile(flags.get("config"));
  if (!cfg) {
    const std::string line = "config load: " + cfg.error().text() + "\n";
    platform::writeStderr(line);
    if (platform::runningAsService())
      RotatingLog(serviceLogPath(), kLogFileBytes, kLogFiles).write(line);
    return std::unexpected(1);
  }
  Started s{std::move(*cfg), nullptr};
  std::string logFile = s.cfg.LogFile;
  if (logFile.empty() && platform::runningAsService()) logFile = serviceLogPath();
  s.log = setupLogger(s.cfg.LogLevel, logFile);
  return s;
}

}  // namespace vdpc::daemon
