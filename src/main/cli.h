// The command line: the subcommand entry, usage text, version line and the
// per-subcommand flag sets. Everything here is plain text: no logger exists yet.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdpc::daemon {

// The usage text, with its one trailing line feed.
std::string usageText();
std::string versionLine(std::string_view version, std::string_view commit);

// String flags only, each defaulting to empty ("not given").
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void define(std::string name, std::string help);
  // The parsed value; empty when the flag was not given.
  const std::string& get(std::string_view name) const;

  // Parses args (the words after the subcommand). Returns nullopt when the
  // subcommand may go on; otherwise the exit status, with the text to write to
  // standard error in errOut (help: 0, flag errors: 2).
  std::optional<int> parse(const std::vector<std::string>& args, std::string& errOut);
  std::string help() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string value;
  };
  Flag* find(std::string_view name);
  std::string name_;
  std::vector<Flag> flags_;
};

// The process entry: argv[0] is the program path; version and commit are the
// build's identity for the version line. Returns the exit status.
int entry(const std::vector<std::string>& argv, std::string_view version, std::string_view commit);

// Subcommand front-ends; args are the words after the subcommand word.
int runDaemon(const std::vector<std::string>& args);
int runEnroll(const std::vector<std::string>& args);
int runInventoryOnce(const std::vector<std::string>& args);

// What `run` asks of the service manager, as a seam for tests: whether the
// process is the service (connecting it), where a failed start's reason is
// recorded, and the end of the process with its status.
struct ServiceCalls {
  std::function<bool(const std::string& name)> start;
  std::function<void(const std::string& reason)> startFailed;
  std::function<void(int status)> exit;
  static ServiceCalls system();
};
int runDaemon(const std::vector<std::string>& args, const ServiceCalls& calls);

}  // namespace vdpc::daemon
