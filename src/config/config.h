// The agent's settings file and the stored device identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace vdpc::config {

inline constexpr const char* kDefaultConfigPath = "C:\\ProgramData\\Vellicore\\config.yaml";
inline constexpr const char* kDefaultDevicePath = "C:\\ProgramData\\Vellicore\\device.json";
inline constexpr const char* kDefaultServiceLogPath =
    "C:\\ProgramData\\Vellicore\\logs\\vellicore-dpc.log";

struct File {
  std::string APIURL;
  std::string MQTTBroker;
  std::vector<std::string> SPKIPins;
  int64_t HeartbeatS = 0;
  int64_t InventoryS = 0;
  std::string LogLevel;
  std::string DeviceFile;
  bool AllowWipe = false;
  std::vector<std::string> ScriptWhitelist;
  // Where log lines go instead of standard error; empty: standard error, or
  // for a Windows service kDefaultServiceLogPath.
  std::string LogFile;
};

// Reads and checks the YAML file (empty path: the default) and fills in defaults.
support::Result<File> LoadFile(const std::string& path);

struct DeviceState {
  std::string TenantID;
  std::string DeviceID;
  std::string DeviceJWT;
  std::string MQTTBroker;
  std::string EnrolledAt;
};

support::Result<DeviceState> LoadDevice(const std::string& path);
support::Status SaveDevice(const std::string& path, const DeviceState& state);

// The indented form written to disk.
std::string encodeDevice(const DeviceState& state);

}  // namespace vdpc::config
