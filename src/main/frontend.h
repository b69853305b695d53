// Start-up steps shared by the run, enroll and inventory front-ends.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "main/cli.h"
#include "support/error.h"
#include "support/logger.h"

namespace vdpc::daemon {

// The last line that said why a start failed: a line logged at ERROR, or the
// configuration's load failure. Lines may come from any thread.
class FailureNote {
 public:
  void keepIfError(std::string_view logLine);
  void keep(std::string_view line);
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string line_;
};

// The process logger: JSON lines at the level the name maps to, on standard
// error, or in logFile (rotated by size) when one is named. ERROR lines are
// also kept in failure when one is given.
std::shared_ptr<support::Logger> setupLogger(std::string_view levelName,
                                             const std::string& logFile = "",
                                             FailureNote* failure = nullptr);

struct Started {
  config::File cfg;
  std::shared_ptr<support::Logger> log;
};

// Parses the flags, loads the configuration named by the config flag and makes
// the logger: to the configuration's log_file, else, for a Windows service
// that has no standard error, to the default service log, else to standard
// error. On failure the plain-text message has been written to standard error
// (and for a service to the default service log) and the exit status is
// returned instead. failure, when given, keeps why the start failed.
// As the service (asService), a configuration that others than SYSTEM and
// Administrators can change is refused as one that cannot be loaded.
std::expected<Started, int> start(FlagSet& flags, const std::vector<std::string>& args,
                                  FailureNote* failure = nullptr, bool asService = false);

// The service acts as SYSTEM on what its configuration and device state say:
// like the allow-list file, each must be changeable by administrators alone.
// A missing file passes (its reader says so); the error names the file.
support::Status serviceMayUse(const std::string& path);

}  // namespace vdpc::daemon
