/*
 * Starts, watches and ends child processes, and holds the small port, file and directory helpers
 * around them. A Child owns one process through pid_, where -1 means none, and status_ is set once
 * the process has been reaped. running() and stop() both collect the exit through wait(), so the
 * status is taken from the kernel once and then served from status_. The wait helpers poll rather
 * than block, which is how they keep their timeouts.
 */
#include "child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace vdpc::testlib {

Child::Child(const ChildSpec& procSpec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // An entry without "=" has no name to override, so it is dropped.
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    // Sanitizer options describe the build under test, not the child's
    // environment: a sanitized child must halt on its first report too.
    const bool sanitizer = name.ends_with("SAN_OPTIONS");
    if (!procSpec.clearEnv || sanitizer) env[name] = kv.substr(eq + 1);
  }
  // Applied last, so the spec wins over inherited values, sanitizer options included.
  for (const auto& [k, v] : procSpec.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers lead into envStrings, which must be complete by now: a later push_back could move
  // the strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = procSpec.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = procSpec.stdoutPath.empty() ? "/dev/null" : procSpec.stdoutPath;
  const std::string err = procSpec.stderrPath.empty() ? "/dev/null" : procSpec.stderrPath;
  // O_APPEND keeps the output of an earlier run when a process is restarted on the same log path.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so relative log paths above are still resolved against
  // the parent's directory.
  if (!procSpec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, procSpec.cwd.c_str());
  // Keeps the parent's open sockets and files out of the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a stop also reaches what it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own PID, which is what lets stop() signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    throw std::runtime_error("spawn " + procSpec.argv[0] + ": " + std::strerror(rc));
  }
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Assigning over a live Child ends the old process first; otherwise its PID would be lost and
    // it would run on.
    if (pid_ > 0) stop();
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) stop();
}

bool Child::running() {
  if (pid_ <= 0 || status_) return false;
  return !wait(std::chrono::milliseconds(0)).has_value();
}

void Child::signal(int sig) {
  // Once reaped, the PID may belong to another process, so nothing is sent after status_ is set.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Asked before the deadline is checked, so a timeout of 0 still polls once; running() relies
    // on that.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) reports 137, one ended by SIGTERM (15) reports 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) {
      // No status can be had any more, for example when the child was already reaped elsewhere; -1
      // is stored so later calls return at once.
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    sleepMs(10);
  }
}

int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      wait(std::chrono::milliseconds(5000));
    }
  }
  // Whatever it started in its group goes too.
  ::kill(-pid_, SIGKILL);
  int st = status_.value_or(-1);
  // Makes a second stop() and the destructor do nothing, while status_ stays readable through
  // wait().
  pid_ = -1;
  return st;
}

long statusKB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      // strtol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which. Closing the socket gives up the
  // claim, so the caller should bind soon.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  return eventually(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

int waitForPortFile(const std::string& path, std::chrono::milliseconds timeout) {
  // Servers write the file aside and rename it, so a file that exists is whole.
  if (!eventually([&] { return std::filesystem::exists(path); }, timeout)) return 0;
  return std::stoi(readText(path));
}

std::string makeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl becomes the real
  // path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string readText(const std::string& path) {
  // A missing file reads as an empty string, which lets callers put logs into error messages
  // without checking first.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vdpc::testlib
