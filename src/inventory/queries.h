// The package's own pieces: the PowerShell runner and the four probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "inventory/inventory.h"
#include "support/error.h"

namespace vdpc::inventory {

// Runs the query with " | ConvertTo-Json -Compress -Depth 4" appended and
// returns standard output as it is; any failure returns an error and no output.
support::Result<std::string> psJSON(const Host& host, const std::string& query);
// Runs the command text as it is and returns standard output, trimmed.
support::Result<std::string> psPlain(const Host& host, const std::string& command);

std::string queryBitLocker(const Host& host, const std::string& mountPoint);
DefenderStatus collectDefender(const Host& host);
FirewallStatus collectFirewall(const Host& host);
int64_t countPendingUpdates(const Host& host);

}  // namespace vdpc::inventory
