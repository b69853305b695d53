// The daemon as a system service. On Windows the service control manager
// starts `run` as the service; elsewhere there is no such mode.
#pragma once

#include <string>

namespace vdpc::platform {

// Connects to the service manager when it started this process as the service
// `name`, and reports the service starting. From then on:
//  - StopSignals reports it running when it registers, and the manager's stop,
//    shutdown and pre-shutdown controls raise stop signal 15;
//  - exitNow reports it stopped, with the exit status, before the process ends;
//  - both are also recorded in the system's log (Windows: Application).
// Returns false, changing nothing, for a process started any other way.
bool startAsService(const std::string& name);

// Whether startAsService connected.
bool runningAsService();

// Records why the service could not start (the log line that said so) where
// administrators look first: on Windows the Application event log, under the
// service's name as the source the installer registers, beside the records of
// its start and stop. Nothing outside a service.
void reportServiceStartFailure(const std::string& reason);

}  // namespace vdpc::platform
