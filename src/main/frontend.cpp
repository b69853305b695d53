#include "main/frontend.h"

#include "main/log_file.h"
#include "platform/files.h"
#include "platform/service.h"
#include "platform/system.h"

namespace vdpc::daemon {

namespace {

std::string serviceLogPath() {
  return platform::programDataDefault(config::kDefaultServiceLogPath);
}

}  // namespace

void FailureNote::keepIfError(std::string_view logLine) {
  // The level is the member right after the time, whose text holds no quote.
  if (logLine.find("\",\"level\":\"ERROR\",") != std::string_view::npos) keep(logLine);
}

void FailureNote::keep(std::string_view line) {
  std::lock_guard lock(mu_);
  line_ = line;
}

std::string FailureNote::text() const {
  std::lock_guard lock(mu_);
  return line_;
}

std::shared_ptr<support::Logger> setupLogger(std::string_view levelName, const std::string& logFile,
                                             FailureNote* failure) {
  const support::Level level = support::parseLevel(levelName);
  support::Logger::Sink sink;
  if (logFile.empty()) {
    sink = [](std::string_view line) { platform::writeStderr(line); };
  } else {
    auto file = std::make_shared<RotatingLog>(logFile, kLogFileBytes, kLogFiles);
    sink = [file](std::string_view line) { file->write(line); };
  }
  if (failure != nullptr) {
    sink = [sink = std::move(sink), failure](std::string_view line) {
      sink(line);
      failure->keepIfError(line);
    };
  }
  return std::make_shared<support::Logger>(level, std::move(sink));
}

support::Status serviceMayUse(const std::string& path) {
  if (!platform::fileExists(path)) return {};
  if (auto st = platform::changeableByAdministratorsOnly(path); !st) {
    return support::fail(path +
                         ": not used by the service: others than SYSTEM and Administrators can "
                         "change it (" +
                         st.error().text() + ")");
  }
  return {};
}

std::expected<Started, int> start(FlagSet& flags, const std::vector<std::string>& args,
                                  FailureNote* failure, bool asService) {
  std::string out;
  if (auto status = flags.parse(args, out)) {
    platform::writeStderr(out);
    return std::unexpected(*status);
  }
  const std::string configPath = flags.get("config").empty()
                                     ? platform::programDataDefault(config::kDefaultConfigPath)
                                     : flags.get("config");
  auto cfg = [&]() -> support::Result<config::File> {
    if (asService) {
      if (auto st = serviceMayUse(configPath); !st) return support::fail(st.error());
    }
    return config::LoadFile(configPath);
  }();
  if (!cfg) {
    const std::string line = "config load: " + cfg.error().text() + "\n";
    platform::writeStderr(line);
    if (failure != nullptr) failure->keep(line);
    if (platform::runningAsService())
      RotatingLog(serviceLogPath(), kLogFileBytes, kLogFiles).write(line);
    return std::unexpected(1);
  }
  Started s{std::move(*cfg), nullptr};
  std::string logFile = s.cfg.LogFile;
  if (logFile.empty() && platform::runningAsService()) logFile = serviceLogPath();
  s.log = setupLogger(s.cfg.LogLevel, logFile, failure);
  return s;
}

}  // namespace vdpc::daemon
