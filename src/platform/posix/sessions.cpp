#include "platform/sessions.h"

namespace vdpc::platform {

support::Result<DesktopRun> runAsConsoleUser(const ProcessSpec& procSpec) {
  ProcessSpec detached = procSpec;
  detached.stdinText.clear();
  detached.out = {};
  detached.err = {};
  auto r = runProcess(detached);
  if (!r) return support::fail(r.error());
  return DesktopRun{.noUser = false, .result = std::move(*r)};
}

MessageSessionsFn sessionMessages() { return {}; }

}  // namespace vdpc::platform
