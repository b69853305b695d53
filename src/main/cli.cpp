#include "main/cli.h"

#include <algorithm>

#include "platform/system.h"

namespace vdpc::daemon {

// The usage text says "Linux DPC" and names /etc on Windows: it is the agent's
// published text, kept byte for byte.
std::string usageText() {
  return "vellicore-dpc -- Linux DPC for Vellicore MDM\n"
         "\n"
         "Subcommands:\n"
         "  enroll      Enroll this host (QR or manual)\n"
         "  run         Run as long-lived daemon (MQTT + heartbeat + inventory)\n"
         "  inventory   One-shot: collect and POST inventory, exit\n"
         "  version     Print version and exit\n"
         "\n"
         "Flags:\n"
         "  --config PATH       Path to config.yaml (default /etc/vellicore/config.yaml)\n"
         "\n"
         "Enroll flags:\n"
         "  --qr STRING         vellicore://enroll?code=XXXX&token=JWT&api=https://...\n"
         "  --code STRING       Enrollment code (manual)\n"
         "  --token STRING      Enrollment JWT (manual)\n"
         "  --api STRING        Override API URL (optional)\n";
}

std::string versionLine(std::string_view version, std::string_view commit) {
  std::string s = "vellicore-dpc ";
  s.append(version).append(" (").append(commit).append(")\n");
  return s;
}

void FlagSet::define(std::string name, std::string help) {
  flags_.push_back(Flag{std::move(name), std::move(help), {}});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const std::string& FlagSet::get(std::string_view name) const {
  static const std::string empty;
  for (const Flag& f : flags_) {
    if (f.name == name) return f.value;
  }
  return empty;
}

std::string FlagSet::help() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    out.append("  -").append(f->name).append(" string\n");
    out.append("    \t").append(f->help).append("\n");
  }
  return out;
}

std::optional<int> FlagSet::parse(const std::vector<std::string>& args, std::string& errOut) {
  auto failWith = [&](std::string line) {
    errOut = std::move(line) + "\n" + help();
    return 2;
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return std::nullopt;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) return std::nullopt;  // "--" ends the flags
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = find(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        errOut = help();
        return 0;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i == args.size()) return failWith("flag needs an argument: -" + name);
      value = args[i++];
    }
    f->value = std::move(*value);
  }
  return std::nullopt;
}

int entry(const std::vector<std::string>& argv, std::string_view version, std::string_view commit) {
  if (argv.size() < 2) {
    platform::writeStderr(usageText());
    return 2;
  }
  const std::string word = argv[1];
  const std::vector<std::string> rest(argv.begin() + 2, argv.end());
  if (word == "version" || word == "--version" || word == "-v") {
    platform::writeStdout(versionLine(version, commit));
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h") {
    platform::writeStderr(usageText());
    return 0;
  }
  if (word == "run") return runDaemon(rest);
  if (word == "enroll") return runEnroll(rest);
  if (word == "inventory") return runInventoryOnce(rest);
  platform::writeStderr("unknown subcommand: " + word + "\n" + usageText());
  return 2;
}

}  // namespace vdpc::daemon
