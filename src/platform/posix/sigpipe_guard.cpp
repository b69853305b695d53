#include <cerrno>

#include "platform/posix/process_steps.h"

namespace vdpc::platform::posix {
namespace {

sigset_t pipeSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

bool sigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  const sigset_t s = pipeSet();
  wasPending_ = sigpipePending();
  pthread_sigmask(SIG_BLOCK, &s, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!wasPending_ && sigpipePending()) {
    const sigset_t s = pipeSet();
    struct timespec zero {};
    while (::sigtimedwait(&s, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vdpc::platform::posix
