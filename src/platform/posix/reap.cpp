// The end of a run: the child's status, read without reaping first so that the
// done-callback can never signal a PID that the system has handed on.
#include <sys/wait.h>

#include <cerrno>

#include "platform/posix/process_steps.h"

namespace vdpc::platform::posix {
namespace {

// Blocks until the child ends (the done-callback's kill ends it early) and
// returns its status without reaping.
siginfo_t waitEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return info;
}

}  // namespace

void KillSwitch::fire() {
  std::lock_guard lk(mu);
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    killSent = true;
  }
}

void reap(pid_t pid, KillSwitch& ks, support::Registration& reg, ProcessResult& result) {
  siginfo_t info = waitEnded(pid);
  bool killSent;
  {
    std::lock_guard lk(ks.mu);
    ks.reaped = true;
    killSent = ks.killSent;
  }
  reg.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (info.si_code == CLD_EXITED) {
    result.exitCode = static_cast<uint32_t>(info.si_status);
  } else if (killSent && info.si_status == SIGKILL) {
    result.exitCode = 1;
    result.killed = true;
  } else {
    // Shell convention for a death by signal.
    result.exitCode = 128 + static_cast<uint32_t>(info.si_status);
  }
}

}  // namespace vdpc::platform::posix
