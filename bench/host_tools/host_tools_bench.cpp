// Figures for starting children: what runProcess adds to a bare posix_spawn,
// and a whole collection against the fake powershell.exe next to a shell loop
// that starts the same processes. Prints; asserts nothing.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "inventory/inventory.h"
#include "platform/process.h"

// Times two things and prints the means. First it starts the same trivial program through
// bareSpawn and through runner, so the differences show the cost of runProcess without and with
// output capture. Then it puts the fake tools first in PATH and compares Collect with a shell loop
// over the same queries. The environment must be changed before Collect is called, as the fakes
// are found through it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Null file actions and attributes mean the child inherits everything, the least work a spawn can
// do. Each child is waited for before the next starts, so the mean covers a whole run; 500 runs in
// 600 ms give 1.2 ms.
double bareSpawn(const char* path, int runs) {
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) std::exit(1);
    int status;
    waitpid(pid, &status, 0);
  }
  return msSince(start) / runs;
}

// Starts the program one run at a time like bareSpawn, so the two means can be subtracted. The
// flag applies to both output streams.
double runner(const char* path, int runs, bool capture) {
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    vdpc::platform::ProcessSpec s;
    s.program = path;
    s.out.capture = capture;
    s.err.capture = capture;
    if (!vdpc::platform::runProcess(s)) std::exit(1);
  }
  return msSince(start) / runs;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* tru = "/bin/true";
  std::printf("child /bin/true, %d runs each (ms per run)\n", runs);
  double bare = bareSpawn(tru, runs);
  double discard = runner(tru, runs, false);
  double capture = runner(tru, runs, true);
  std::printf("  bare posix_spawn+waitpid  %.3f\n", bare);
  std::printf("  runProcess, discarded     %.3f (+%.3f)\n", discard, discard - bare);
  std::printf("  runProcess, captured      %.3f (+%.3f)\n", capture, capture - bare);

  // VDPC_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time.
  const std::string fakes = VDPC_SOURCE_DIR "/tests/fakes";
  setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
  setenv("VDPC_FAKE_FIXTURES", (fakes + "/fixtures/typical-pc").c_str(), 1);
  // An inherited setting must not reach the fakes while they are timed.
  unsetenv("VDPC_FAKE_LOG");
  const int collections = 5;
  auto start = Clock::now();
  for (int i = 0; i < collections; ++i) {
    auto inv = vdpc::inventory::Collect();
    // Three disks match the drives C:, D: and E: queried in the shell loop below. Any other answer
    // means the fakes were not used as intended, and the time would not be comparable.
    if (!inv || inv->Disks.size() != 3) {
      std::fprintf(stderr, "the fake powershell.exe did not answer\n");
      return 1;
    }
  }
  // The mean includes the first collection; there is no warm-up run.
  double collect = msSince(start) / collections;

  // The same ten queries started by a shell, one after another.
  std::string loop =
      "for q in Win32_OperatingSystem Win32_ComputerSystem Win32_Processor Win32_LogicalDisk "
      "\"Get-BitLockerVolume -MountPoint 'C:' -ErrorAction Stop;\" "
      "\"Get-BitLockerVolume -MountPoint 'D:' -ErrorAction Stop;\" "
      "\"Get-BitLockerVolume -MountPoint 'E:' -ErrorAction Stop;\" "
      "Get-MpPreference Get-NetFirewallProfile Microsoft.Update.Session; do "
      "powershell.exe -NoProfile -NonInteractive -Command \"$q\" >/dev/null; done";
  vdpc::platform::ProcessSpec sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", loop};
  start = Clock::now();
  for (int i = 0; i < collections; ++i) (void)vdpc::platform::runProcess(sh);
  double shell = msSince(start) / collections;
  std::printf("collection of 10 fake queries (ms): Collect %.1f, shell loop %.1f\n", collect,
              shell);
  return 0;
}
