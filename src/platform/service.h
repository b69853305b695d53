// The daemon as a system service. On Windows the service control manager
// starts `run` as the service; elsewhere there is no such mode.
#pragma once

#include <string>

namespace vdpc::platform {

// Connects to the service manager when it started this process as the service
// `name`, and reports the service starting. From then on:
//  - StopSignals reports it running when it registers, and the manager's stop,
//    shutdown and pre-shutdown controls raise stop signal 15;
//  - exitNow reports it stopped, with the exit status, before the process ends.
// Returns false, changing nothing, for a process started any other way.
bool startAsService(const std::string& name);

// Whether startAsService connected.
bool runningAsService();

}  // namespace vdpc::platform
