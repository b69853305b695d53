// A host on which nothing starts: programs "run" instantly and succeed, so the
// commands' own parsing is what the fuzzer exercises.
#pragma once

#include "commands/handler.h"

namespace vdpc::fuzz {

inline commands::Handler fakeHandler() {
  commands::Handler h;
  h.Policy.ScriptWhitelist = {"echo", "Get-Process", "hostname"};
  h.Host.run = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    return platform::ProcessResult{};
  };
  h.Host.lookPath = [](const std::string& name) -> support::Result<std::string> {
    return "/fake/bin/" + name;
  };
  h.Host.dataDir = [] { return std::string("/nonexistent/vdpc-fuzz"); };
  h.Host.removeTree = [](const std::string&) {};
  h.Host.exit = [](int) {};
  h.InventoryRefresh = [](const support::Context&) -> support::Status { return {}; };
  return h;
}

// These start a delayed background step and read no payload.
inline bool startsBackgroundStep(const std::string& type) {
  return type == "reboot" || type == "restart" || type == "wipe";
}

}  // namespace vdpc::fuzz
