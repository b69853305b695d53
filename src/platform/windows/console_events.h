// The console control events (and the service manager's stop controls) as
// stop signals.
#pragma once

#include <windows.h>

#include <chrono>

namespace vdpc::platform::win {

// 2 for Ctrl+C and Ctrl+Break, 15 for close, log-off and shutdown, 0 otherwise.
int signalForControlEvent(DWORD event);

// The registered handler's work: queues the signal for StopSignals::wait and,
// for the events after which the system ends the process, holds the calling
// thread for up to hold so the shutdown can finish first. In a service it
// does nothing and passes the event on (FALSE).
BOOL handleControlEvent(DWORD event, std::chrono::milliseconds hold, bool service);

// Queues a stop signal for StopSignals::wait; only the first one counts.
void raiseStopSignal(int sig);

}  // namespace vdpc::platform::win
