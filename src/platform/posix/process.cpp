// posix_spawn keeps the agent's memory out of the child's start (no fork of a
// large, threaded process); one poll loop serves stdin, stdout, stderr and the
// child's exit (a pidfd where the kernel has one).
#include "platform/process.h"

#include "platform/posix/process_steps.h"

namespace vdpc::platform {

using namespace posix;

support::Result<ProcessResult> runProcess(const ProcessSpec& procSpec) {
  if (procSpec.ctx != nullptr && procSpec.ctx->done()) return support::fail(procSpec.ctx->err());
  auto path = resolveProgram(procSpec.program);
  if (!path) return support::fail(path.error());

  SigpipeGuard sigpipe;
  ProcessResult result;
  auto streams = wireStreams(procSpec, result);
  if (!streams) return support::fail(streams.error());
  auto pid = spawnChild(*path, procSpec.args, *streams);
  if (!pid) return support::fail(pid.error());
  streams->childIn.reset();
  streams->childOut.reset();
  streams->childErr.reset();

  KillSwitch ks;
  ks.pid = *pid;
  support::Registration reg;
  if (procSpec.ctx != nullptr) reg = procSpec.ctx->onDone([&ks] { ks.fire(); });
  pump(*streams, procSpec.stdinText, *pid);
  reap(*pid, ks, reg, result);
  // Output cut short by a failed poll or read must not pass for the program's whole output.
  if (auto st = pumpFailure(*streams); !st) return support::fail(st.error());
  return result;
}

}  // namespace vdpc::platform
