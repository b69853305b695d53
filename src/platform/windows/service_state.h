// The service side of the Windows platform layer, for signals.cpp and
// system.cpp: what they report to the service manager when the process runs as
// a service (and nothing otherwise).
#pragma once

namespace vdpc::platform::win {

// The daemon waits for stop signals now: running, accepting stop, shutdown
// and pre-shutdown.
void reportServiceRunning();

// The process ends with this status: stopped, with 0 as success and any other
// status as the service's own error code.
void reportServiceStopped(int status);

}  // namespace vdpc::platform::win
