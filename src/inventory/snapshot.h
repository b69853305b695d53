// The inventory record that is posted to the server. Its fields and JSON keys
// are a Linux agent's (distro, kernel, package_*) although the agent runs on
// Windows: they are the server's contract and stay byte-exact.
#pragma once

#include <cstdint>
#include <string>

namespace vdpc::inventory {

struct Snapshot {
  std::string Arch;
  std::string Kernel;
  std::string Hostname;
  std::string Distro;
  std::string DistroVersion;
  std::string DistroName;
  std::string PackageManager;
  int64_t PackageCount = 0;
};

// Compact JSON, keys in field order, HTML-safe escapes.
std::string encodeSnapshot(const Snapshot& s);

}  // namespace vdpc::inventory
