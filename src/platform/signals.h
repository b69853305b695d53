// Stop signals: interrupt (2) and termination (15). On Windows the console's
// Ctrl+C and Ctrl+Break raise 2, its close, log-off and shutdown events raise
// 15, and so do the service manager's stop controls (platform/service.h).
#pragma once

namespace vdpc::platform {

class StopSignals {
 public:
  // Registers for both signals; until then they keep their default effect. A
  // service is reported running from here on.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Blocks until the first stop signal; returns its number (2 or 15).
  int wait();
};

}  // namespace vdpc::platform
