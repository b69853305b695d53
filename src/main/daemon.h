// The long-lived agent: builds the shared objects once, connects to the
// broker, starts the periodic loops and waits for a stop signal.
#pragma once

#include "config/config.h"
#include "support/logger.h"

namespace vdpc::daemon {

// Runs until a stop signal, then shuts down in order and ends the process with
// status 0. Returns only on a start-up failure, with the exit status.
int serveDaemon(const config::File& cfg, const config::DeviceState& dev,
                const support::Logger& log);

}  // namespace vdpc::daemon
