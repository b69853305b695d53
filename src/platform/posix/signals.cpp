#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vdpc::platform {
namespace {

// Self-pipe: the handler may run on any thread and only writes one byte.
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The reading end blocks; only the handler's write must never block.
    ::fcntl(g_pipe[0], F_SETFL, 0);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

StopSignals::~StopSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

int StopSignals::wait() {
  // Without a pipe there is nothing to wait on; behave like a termination.
  if (g_pipe[0] < 0) return SIGTERM;
  for (;;) {
    // Sleeping in poll rather than read lets thread sanitizers run the handler
    // at once; they defer it while this thread sits in a restarted read.
    pollfd p{g_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SIGTERM;
  }
}

}  // namespace vdpc::platform
