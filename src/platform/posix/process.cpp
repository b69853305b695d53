// posix_spawn keeps the agent's memory out of the child's start (no fork of a
// large, threaded process); one poll loop serves stdin, stdout, stderr and the
// child's exit (a pidfd where the kernel has one). The context's done-callback
// kills the child at once, which ends the loop through the exit and the pipes.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/system.h"

extern char** environ;

namespace vdpc::platform {
namespace {

using support::fail;
using Clock = std::chrono::steady_clock;

// Without a pidfd the loop looks for the child's exit this often.
constexpr int kExitCheckMs = 100;
constexpr size_t kChunk = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps our descriptors above 2 so that wiring the child's 0, 1 and 2 can
// never overwrite one of them (an agent started with a closed stdin).
int above2(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

support::Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(support::errnoText("pipe", "", errno));
  readEnd = Fd(above2(p[0]));
  writeEnd = Fd(above2(p[1]));
  if (!readEnd || !writeEnd) return fail(support::errnoText("pipe", "", errno));
  return {};
}

support::Result<Fd> openDevNull(int flags) {
  Fd fd(above2(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd) return fail(support::errnoText("open", "/dev/null", errno));
  return fd;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// The agent's thread must survive writing to a child that stopped reading:
// SIGPIPE is blocked for the run and a SIGPIPE that the run caused is taken
// out of the pending set before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        struct timespec zero {};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// State shared with the context's done-callback, which may run on any thread.
struct KillSwitch {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool killSent = false;

  void fire() {
    std::lock_guard lk(mu);
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      killSent = true;
    }
  }
};

struct Capture {
  Fd fd;
  const OutputSpec* output = nullptr;
  std::string* buf = nullptr;
  bool* truncated = nullptr;

  // False once the stream has ended (or failed).
  bool readSome(char* chunk) {
    ssize_t n = ::read(fd.get(), chunk, kChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      fd.reset();
      return false;
    }
    size_t room = output->cap > buf->size() ? output->cap - buf->size() : 0;
    size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    buf->append(chunk, keep);
    if (keep < static_cast<size_t>(n)) *truncated = true;
    return true;
  }
};

std::optional<int> openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return above2(static_cast<int>(fd));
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

// Blocks until the child ends (the done-callback's kill ends it early) and
// returns its status without reaping, so the callback never signals a reused PID.
siginfo_t waitEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return info;
}

class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  int spawn(pid_t& pid, const std::string& path, const std::vector<std::string>& args, int in,
            int out, int err) {
    posix_spawn_file_actions_adddup2(&actions_, in, 0);
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, err, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors other threads opened without O_CLOEXEC stay with the agent.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    // The child starts with default dispositions and an empty mask, whatever
    // the agent (or this thread's SIGPIPE guard) has set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

support::Result<std::string> resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return lookPath(program);
}

}  // namespace

support::Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail("exec: \"" + name + "\": not an executable file");
  }
  // Only absolute entries count: an empty or relative entry would mean a
  // search of the current directory.
  std::string path = getEnv("PATH").value_or("");
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

support::Result<ProcessResult> runProcess(const ProcessSpec& procSpec) {
  if (procSpec.ctx != nullptr && procSpec.ctx->done()) return fail(procSpec.ctx->err());
  auto path = resolve(procSpec.program);
  if (!path) return fail(path.error());

  SigpipeGuard sigpipe;

  Fd inChild, inOurs;
  if (procSpec.stdinText.empty()) {
    auto dn = openDevNull(O_RDONLY);
    if (!dn) return fail(dn.error());
    inChild = std::move(*dn);
  } else if (auto s = makePipe(inChild, inOurs); !s) {
    return fail(s.error());
  }

  ProcessResult result;
  Capture caps[2];
  Fd childOut[2];
  const OutputSpec* outputs[2] = {&procSpec.out, &procSpec.err};
  std::string* bufs[2] = {&result.out, &result.err};
  bool* truncs[2] = {&result.outTruncated, &result.errTruncated};
  for (int i = 0; i < 2; ++i) {
    caps[i].output = outputs[i];
    caps[i].buf = bufs[i];
    caps[i].truncated = truncs[i];
    if (outputs[i]->capture) {
      if (auto s = makePipe(caps[i].fd, childOut[i]); !s) return fail(s.error());
    } else {
      auto dn = openDevNull(O_WRONLY);
      if (!dn) return fail(dn.error());
      childOut[i] = std::move(*dn);
    }
  }

  pid_t pid = -1;
  {
    Spawner spawner;
    int rc = spawner.spawn(pid, *path, procSpec.args, inChild.get(), childOut[0].get(),
                           childOut[1].get());
    if (rc != 0) return fail(support::errnoText("start", *path, rc));
  }
  inChild.reset();
  childOut[0].reset();
  childOut[1].reset();

  KillSwitch ks;
  ks.pid = pid;
  Fd pidfd;
  if (auto p = openPidfd(pid)) pidfd = Fd(*p);
  support::Registration reg;
  if (procSpec.ctx != nullptr) reg = procSpec.ctx->onDone([&ks] { ks.fire(); });

  if (inOurs) setNonBlocking(inOurs.get());
  std::string_view pendingIn = procSpec.stdinText;
  std::optional<Clock::time_point> endedAt;
  std::string chunk(kChunk, '\0');

  for (;;) {
    if (!inOurs && !caps[0].fd && !caps[1].fd) break;
    if (!endedAt && !pidfd && childEnded(pid)) endedAt = Clock::now();
    int timeout = -1;
    if (endedAt) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*endedAt + kOrphanPipeWait -
                                                                        Clock::now());
      if (left.count() <= 0) break;  // a descendant holds the pipes: stop waiting
      timeout = static_cast<int>(left.count());
    }
    if (!pidfd && !endedAt) timeout = kExitCheckMs;

    pollfd fds[4];
    int n = 0;
    int inIdx = -1, capIdx[2] = {-1, -1}, pidIdx = -1;
    if (inOurs) {
      fds[n] = {inOurs.get(), POLLOUT, 0};
      inIdx = n++;
    }
    for (int i = 0; i < 2; ++i) {
      if (caps[i].fd) {
        fds[n] = {caps[i].fd.get(), POLLIN, 0};
        capIdx[i] = n++;
      }
    }
    if (pidfd && !endedAt) {
      fds[n] = {pidfd.get(), POLLIN, 0};
      pidIdx = n++;
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the wait below still reaps
    }
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) endedAt = Clock::now();
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if ((fds[inIdx].revents & POLLOUT) != 0 && !pendingIn.empty()) {
        size_t len = pendingIn.size() < kChunk ? pendingIn.size() : kChunk;
        ssize_t w = ::write(inOurs.get(), pendingIn.data(), len);
        if (w > 0) {
          pendingIn.remove_prefix(static_cast<size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          pendingIn = {};  // EPIPE: the child stopped reading
        }
      } else if ((fds[inIdx].revents & (POLLERR | POLLHUP)) != 0) {
        pendingIn = {};
      }
      if (pendingIn.empty()) inOurs.reset();  // EOF for the child
    }
    for (int i = 0; i < 2; ++i) {
      if (capIdx[i] >= 0 && fds[capIdx[i]].revents != 0) caps[i].readSome(chunk.data());
    }
  }
  inOurs.reset();
  caps[0].fd.reset();
  caps[1].fd.reset();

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
  return result;
}

}  // namespace vdpc::platform
