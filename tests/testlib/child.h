// Background processes for integration tests (Linux only): brokers, the
// reference server, the agent itself. Each is ended by its PID when the Child
// goes away, so a failing test leaves nothing running.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vdpc::testlib {

struct ChildSpec {
  std::vector<std::string> argv;           // argv[0] is a path or a name on PATH
  std::map<std::string, std::string> env;  // set or override; see clearEnv
  bool clearEnv = false;                   // start empty (sanitizer options still pass)
  std::string stdoutPath;                  // empty: /dev/null
  std::string stderrPath;                  // empty: /dev/null
  std::string cwd;                         // empty: inherit
};

class Child {
 public:
  Child() = default;
  explicit Child(const ChildSpec& procSpec);  // throws std::runtime_error when it cannot start
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  int pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // Waits for the exit; nullopt on timeout. Exit status, or 128+signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after grace; returns the status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// A memory figure of /proc/PID/status in kB ("VmRSS", "VmHWM"); 0 when gone.
long statusKB(int pid, const std::string& field);
// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// Polls until something accepts on 127.0.0.1:port; false on timeout.
bool waitForPort(int port, std::chrono::milliseconds timeout);
// Waits for the file in which a server names the port it picked; 0 on timeout.
int waitForPortFile(const std::string& path, std::chrono::milliseconds timeout);
// A fresh directory under $TMPDIR (or /tmp), removed by removeTree when done.
std::string makeTempDir(const std::string& prefix);
std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);
void sleepMs(int ms);
// Polls pred every 20 ms until true or timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    sleepMs(20);
  }
}

}  // namespace vdpc::testlib
