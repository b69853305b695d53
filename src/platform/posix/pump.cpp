// One poll loop for stdin, stdout, stderr and the child's exit, so that a child
// that fills one stream, or does not read its input, cannot stall the run.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/posix/process_steps.h"
#include "platform/posix/syscalls.h"

namespace vdpc::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the loop looks for the child's exit this often.
constexpr int kExitCheckMs = 100;
constexpr size_t kChunk = 64 * 1024;

std::optional<Fd> openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return std::nullopt;
}

// True when the child has ended; it is not reaped here.
bool childEnded(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

// When the child ended: through its pidfd, or by looking every kExitCheckMs.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid) {
    if (auto fd = openPidfd(pid)) pidfd_ = std::move(*fd);
  }
  // The descriptor to poll while the child runs; -1 once it has ended or without one.
  int pollFd() const { return pidfd_ && !endedAt_ ? pidfd_.get() : -1; }
  void ended() {
    if (!endedAt_) endedAt_ = Clock::now();
  }
  // How long the next poll may wait; nullopt once the child has ended and the
  // pipes have outlived it by kOrphanPipeWait (a descendant holds them).
  std::optional<int> pollTimeoutMs() {
    if (!endedAt_ && !pidfd_ && childEnded(pid_)) ended();
    if (!endedAt_) return pidfd_ ? -1 : kExitCheckMs;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*endedAt_ + kOrphanPipeWait -
                                                                      Clock::now());
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(left.count());
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  std::optional<Clock::time_point> endedAt_;
};

// Writes what the pipe takes; closes it (end of file for the child) once all
// is written or the child stopped reading.
void feed(Fd& input, std::string_view& pending, short revents) {
  if ((revents & POLLOUT) != 0 && !pending.empty()) {
    size_t len = pending.size() < kChunk ? pending.size() : kChunk;
    ssize_t w = sys::write(input.get(), pending.data(), len);
    if (w > 0) {
      pending.remove_prefix(static_cast<size_t>(w));
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      pending = {};  // EPIPE: the child stopped reading
    }
  } else if ((revents & (POLLERR | POLLHUP)) != 0) {
    pending = {};
  }
  if (pending.empty()) input.reset();
}

// The descriptors of one poll, and which entry is which.
struct PollSet {
  pollfd fds[4];
  nfds_t n = 0;
  int input = -1, out = -1, err = -1, exit = -1;

  int add(int fd, short events) {
    if (fd < 0) return -1;
    fds[n] = {fd, events, 0};
    return static_cast<int>(n++);
  }
  short revents(int idx) const { return idx < 0 ? 0 : fds[idx].revents; }
};

}  // namespace

void pump(Streams& s, std::string_view input, pid_t pid) {
  ExitWatch exit(pid);
  if (s.input) setNonBlocking(s.input.get());
  std::string chunk(kChunk, '\0');
  while (s.input || s.out.fd || s.err.fd) {
    auto timeout = exit.pollTimeoutMs();
    if (!timeout) break;
    PollSet set;
    set.input = set.add(s.input.get(), POLLOUT);
    set.out = set.add(s.out.fd.get(), POLLIN);
    set.err = set.add(s.err.fd.get(), POLLIN);
    set.exit = set.add(exit.pollFd(), POLLIN);
    if (sys::poll(set.fds, set.n, *timeout) < 0) {
      if (errno == EINTR) continue;
      // With valid descriptors only a lack of memory gets here; closing the
      // pipes ends the child's writes.
      s.pollError = errno;
      break;
    }
    if (set.revents(set.exit) != 0) exit.ended();
    if (set.revents(set.input) != 0) feed(s.input, input, set.revents(set.input));
    if (set.revents(set.out) != 0) s.out.readSome(chunk.data(), chunk.size());
    if (set.revents(set.err) != 0) s.err.readSome(chunk.data(), chunk.size());
  }
  s.input.reset();
  s.out.fd.reset();
  s.err.fd.reset();
}

}  // namespace vdpc::platform::posix
