// The package's own pieces: the PowerShell runner and the four probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "inventory/inventory.h"
#include "support/error.h"

namespace vdpc::inventory {

// A query that has not ended after this long is killed and counts as failed,
// so one hung PowerShell cannot stop the inventory for ever.
inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(120);
// Real answers are a few kilobytes; more than this counts as a failed query
// rather than a memory spike.
inline constexpr size_t kMaxQueryOutput = 64u << 20;

// Tests shorten the bound; 0 restores kQueryTimeout.
void setQueryTimeout(std::chrono::milliseconds t);

// Runs the query with " | ConvertTo-Json -Compress -Depth 4" appended and
// returns standard output as it is; any failure returns an error and no output.
support::Result<std::string> psJSON(const std::string& query);
// Runs the command text as it is and returns standard output, trimmed.
support::Result<std::string> psPlain(const std::string& command);

std::string queryBitLocker(const std::string& mountPoint);
DefenderStatus collectDefender();
FirewallStatus collectFirewall();
int64_t countPendingUpdates();

}  // namespace vdpc::inventory
