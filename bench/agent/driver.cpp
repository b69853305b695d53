// Measures the agent and its anchors from outside: publishes commands with
// libmosquitto, watches the reference server's records for the final
// acknowledgements, samples /proc and times child processes. Prints one line
// of figures per call; the bench script runs it and builds the table.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs one measurement per launch, chosen by the first argument. The latency, burst and capture
// modes open a Publisher and then a Records reader; the reader starts at the end of the record
// file, so it must exist before the first command goes out. They publish and let Records::until
// hand new lines to a callback that picks out acknowledgements by command id. The idle and wall
// modes need neither broker nor record file and work from kernel figures and started processes. A
// failure goes through die, which ends the run with status 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// std::exit does not unwind the stack, so a Publisher or Records still in scope is not destroyed;
// the process exit closes their descriptors.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "driver: %s\n", why.c_str());
  std::exit(1);
}

// Follows the server's record file as it grows, line by line.
class Records {
 public:
  // Seeking to the end skips records of earlier runs. The read position is set here, so anything
  // the server appends later is found even if until is called much later.
  explicit Records(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY);
    if (fd_ < 0) die("cannot open " + path);
    ::lseek(fd_, 0, SEEK_END);
    in_ = inotify_init1(IN_NONBLOCK);
    if (in_ < 0 || inotify_add_watch(in_, path.c_str(), IN_MODIFY) < 0) die("inotify");
  }
  ~Records() {
    ::close(fd_);
    ::close(in_);
  }

  // Feeds each new complete line to onLine until it returns true; false on timeout.
  bool until(const std::function<bool(const std::string&)>& onLine, double timeoutMs) {
    auto start = Clock::now();
    for (;;) {
      char buf[1 << 16];
      ssize_t n;
      // Reads to the end of the file before any wait, so lines written before the call, or between
      // two calls, are not left waiting for another inotify event.
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        partial_.append(buf, static_cast<size_t>(n));
      }
      size_t from = 0, nl;
      bool hit = false;
      // Stops at the line that satisfies onLine. Complete lines behind it stay in partial_ and are
      // offered first on the next call, as is a last line whose newline has not arrived yet.
      while (!hit && (nl = partial_.find('\n', from)) != std::string::npos) {
        hit = onLine(partial_.substr(from, nl - from));
        from = nl + 1;
      }
      partial_.erase(0, from);
      if (hit) return true;
      double left = timeoutMs - msSince(start);
      if (left <= 0) return false;
      pollfd p{in_, POLLIN, 0};
      // Waits at most about a second, then looks at the file again. The added 1 keeps a remainder
      // such as 0.4 ms from being cut to 0, which would make the loop spin.
      if (::poll(&p, 1, static_cast<int>(std::min(left, 1000.0)) + 1) > 0) {
        char ev[4096];
        // The events only wake the loop, so their content is dropped. Draining them before the
        // next file read means a write in between is either read or raises a new event.
        while (::read(in_, ev, sizeof ev) > 0) {
        }
      }
    }
  }

 private:
  int fd_ = -1, in_ = -1;
  std::string partial_;
};

// The command id of a final acknowledgement record, or "".
std::string finalAckId(const std::string& line) {
  if (line.find("\"kind\":\"ack\"") == std::string::npos) return "";
  if (line.find("\"status\":\"done\"") == std::string::npos &&
      line.find("\"status\":\"failed\"") == std::string::npos)
    return "";
  // The opening quote is part of the key, so a field such as "device_id" does not match.
  const std::string key = "\"id\":\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find('"', at) - at);
}

// Owns one client whose network traffic runs on libmosquitto's own thread; publish only hands the
// message over and does not wait for the broker's acknowledgement.
class Publisher {
 public:
  Publisher(const char* host, int port) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, nullptr);
    // 0 lifts the limit on QoS 1 messages in flight; otherwise a burst would be held back by the
    // client's own window rather than by the agent.
    mosquitto_max_inflight_messages_set(m_, 0);
    if (mosquitto_connect(m_, host, port, 60) != MOSQ_ERR_SUCCESS) die("broker connect");
    mosquitto_loop_start(m_);
  }
  ~Publisher() {
    // The disconnect must come first: without force, mosquitto_loop_stop waits for the thread to
    // finish, and the thread finishes because of the disconnect.
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void publish(const std::string& topic, const std::string& payload) {
    int rc = mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) die(std::string("publish: ") + mosquitto_strerror(rc));
  }

 private:
  mosquitto* m_ = nullptr;
};

std::string locate(const std::string& id) { return "{\"id\":\"" + id + "\",\"type\":\"locate\"}"; }

// Takes the nearest sample without interpolating; v must hold at least one. With 100 samples, q =
// 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98, the second largest.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

// latency HOST PORT TOPIC RECORDS COUNT PREFIX -> p50_ms p99_ms
int latency(char** a) {
  Publisher pub(a[0], std::atoi(a[1]));
  Records rec(a[3]);
  int count = std::atoi(a[4]);
  std::string prefix = a[5];
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    std::string id = prefix + "-" + std::to_string(i);
    // One command is outstanding at a time, so each sample covers the full way from publish to the
    // final record being seen, with no queueing behind other commands.
    auto t0 = Clock::now();
    pub.publish(a[2], locate(id));
    if (!rec.until([&](const std::string& l) { return finalAckId(l) == id; }, 30000))
      die("no final acknowledgement for " + id);
    ms.push_back(msSince(t0));
  }
  std::printf("%.3f %.3f\n", quantile(ms, 0.5), quantile(ms, 0.99));
  return 0;
}

// burst HOST PORT TOPIC RECORDS COUNT PREFIX -> commands_per_s
int burst(char** a) {
  Publisher pub(a[0], std::atoi(a[1]));
  Records rec(a[3]);
  int count = std::atoi(a[4]);
  // The dash belongs to the prefix, so a run named "a1" does not count the ids of a run named
  // "a10".
  std::string prefix = a[5] + std::string("-");
  std::vector<std::string> payloads;
  // The payloads are built before the clock starts, to keep string work out of the figure.
  for (int i = 0; i < count; ++i) payloads.push_back(locate(prefix + std::to_string(i)));
  std::set<std::string> seen;
  auto t0 = Clock::now();
  for (const auto& p : payloads) pub.publish(a[2], p);
  bool ok = rec.until(
      [&](const std::string& l) {
        std::string id = finalAckId(l);
        // A set, because QoS 1 may deliver a command twice: a second final record for the same id
        // must not count as another command.
        if (id.starts_with(prefix)) seen.insert(id);
        return static_cast<int>(seen.size()) == count;
      },
      300000);
  if (!ok) die("burst: " + std::to_string(seen.size()) + " of " + std::to_string(count));
  // For example, 5000 commands in 2500 ms print 2000.0.
  std::printf("%.1f\n", count / msSince(t0) * 1000.0);
  return 0;
}

// The key includes its colon. atol skips the blanks after it and stops before the "kB" unit.
long statusKiB(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  die(std::string("no ") + key + " for pid " + std::to_string(pid));
}

// capture HOST PORT TOPIC RECORDS AGENT_PID PROGRAM MIB ID -> wall_ms peak_growth_kib
int capture(char** a) {
  Publisher pub(a[0], std::atoi(a[1]));
  Records rec(a[3]);
  int pid = std::atoi(a[4]);
  std::string id = a[7];
  // Resets VmHWM so the peak seen is this command's.
  std::ofstream(std::string("/proc/") + a[4] + "/clear_refs") << "5";
  // The baseline is the resident size now; the peak read after the acknowledgement minus this is
  // the growth printed.
  long before = statusKiB(pid, "VmRSS:");
  std::string cmd = "{\"id\":\"" + id + "\",\"type\":\"script.run\",\"payload\":{\"command\":\"" +
                    a[5] + "\",\"args\":[\"" + a[6] + "\"],\"timeout_s\":300}}";
  auto t0 = Clock::now();
  pub.publish(a[2], cmd);
  std::string ack;
  if (!rec.until(
          [&](const std::string& l) {
            if (finalAckId(l) != id) return false;
            ack = l;
            return true;
          },
          300000))
    die("no final acknowledgement for " + id);
  double ms = msSince(t0);
  // A refused or failed run would be quick and prove nothing.
  if (ack.find("\"status\":\"done\"") == std::string::npos ||
      ack.find("\"exit_code\":0,") == std::string::npos)
    die("the capture command did not succeed: " + ack.substr(0, 400));
  std::printf("%.1f %ld\n", ms, statusKiB(pid, "VmHWM:") - before);
  return 0;
}

// The clock covers user and system time of all threads of the process, in nanoseconds, which an
// almost idle process needs: its use may be far below one scheduler tick.
double cpuNs(int pid) {
  clockid_t c;
  timespec ts{};
  if (clock_getcpuclockid(pid, &c) != 0 || clock_gettime(c, &ts) != 0)
    die("no CPU clock for pid " + std::to_string(pid));
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// idle SECONDS PID... -> per pid: vmrss_kib rssanon_kib cpu_ms (over the window)
int idle(int n, char** a) {
  int secs = std::atoi(a[0]);
  std::vector<int> pids;
  std::vector<double> c0;
  // n counts the seconds argument too, so the pids start at index 1.
  for (int i = 1; i < n; ++i) {
    pids.push_back(std::atoi(a[i]));
    c0.push_back(cpuNs(pids.back()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  for (size_t i = 0; i < pids.size(); ++i) {
    std::printf("%ld %ld %.3f\n", statusKiB(pids[i], "VmRSS:"), statusKiB(pids[i], "RssAnon:"),
                (cpuNs(pids[i]) - c0[i]) / 1e6);
  }
  return 0;
}

// wall RUNS ARGV... -> mean ms per launch, output discarded
int wall(int n, char** a) {
  int runs = std::atoi(a[0]);
  // The child's argv is everything after RUNS plus the null that posix_spawn requires. posix_spawn
  // does not search PATH, so the program must be given by its path.
  std::vector<char*> argv(a + 1, a + n);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
      die(std::string("cannot start ") + argv[0]);
    int st;
    ::waitpid(pid, &st, 0);
  }
  // Launches run one after another and each is waited for, so the mean covers start, run and exit.
  std::printf("%.3f\n", msSince(t0) / runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: driver latency|burst|capture|idle|wall ARGS...");
  std::string what = argv[1];
  char** a = argv + 2;
  // Counts only what follows the mode name. A known mode with the wrong number of arguments falls
  // through to the error at the end.
  int n = argc - 2;
  if (what == "latency" && n == 6) return latency(a);
  if (what == "burst" && n == 6) return burst(a);
  if (what == "capture" && n == 8) return capture(a);
  if (what == "idle" && n >= 2) return idle(n, a);
  if (what == "wall" && n >= 2) return wall(n, a);
  die("bad arguments for " + what);
}
