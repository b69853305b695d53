// System facts of the PC, read through PowerShell queries, and the snapshot
// that is posted from them. Nothing here logs: a fact that cannot be had
// becomes an empty value or a fixed failure value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "inventory/snapshot.h"
#include "platform/process.h"
#include "support/context.h"
#include "support/error.h"

namespace vdpc::inventory {

struct Disk {
  std::string DriveLetter;
  int64_t SizeGB = 0;
  int64_t FreeGB = 0;
  std::string BitLocker;  // "On", "Off" or "Unknown"
};

struct DefenderStatus {
  bool Enabled = false;
  bool RealtimeOn = false;
  std::string SignatureAge;  // "OK", "outdated", or empty when the probe failed
};

struct FirewallStatus {
  bool Domain = false;
  bool Private = false;
  bool Public = false;
};

struct Inventory {
  std::chrono::system_clock::time_point CollectedAt;
  std::string Hostname;
  std::string OSVersion;
  std::string OSBuild;
  std::string Domain;
  std::string CPUModel;
  int64_t RAMGB = 0;
  std::vector<Disk> Disks;
  DefenderStatus Defender;
  FirewallStatus Firewall;
  int64_t UpdatesPending = 0;  // -1 when the update query failed
};

// A query that has not ended after this long is killed and counts as failed,
// so one hung PowerShell cannot stop the inventory for ever.
inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(120);
// Real answers are a few kilobytes; more than this counts as a failed query
// rather than a memory spike.
inline constexpr size_t kMaxQueryOutput = 64u << 20;

// What a collection needs of the PC: the programs it starts (the same seam as
// the commands'), and how long one query may run.
struct Host : platform::ProgramRunner {
  std::chrono::milliseconds queryTimeout = kQueryTimeout;
};

// Runs every query, one after another on this thread; always succeeds. The
// error result is there for CollectSnapshot's callers, who post nothing on it.
support::Result<Inventory> Collect(const Host& host = {});

// The release (OS caption) and kernel (OS build) from a full collection.
std::pair<std::string, std::string> OSReleaseAndKernel(const Host& host = {});

// One collection shaped into the posted record. Neither the context nor the
// flag changes the result; a collection is never cut short by the caller's
// deadline (each query has its own bound), so an expired pass still posts.
support::Result<Snapshot> CollectSnapshot(const support::Context& ctx, bool full,
                                          const Host& host = {});

}  // namespace vdpc::inventory
