// A "script.run" whose program writes 100 MB to each stream: wall time, pipe
// throughput and how much the agent's peak memory grew while capturing it.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "commands/handler.h"

namespace {
long peakKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
}  // namespace

int main() {
  using namespace vdpc;
  commands::Handler h;
  h.Policy.ScriptWhitelist = {"/bin/sh"};
  commands::Envelope e;
  e.Type = "script.run";
  e.Payload =
      R"({"command":"/bin/sh","args":["-c","head -c 104857600 /dev/zero & head -c 104857600 /dev/zero >&2; wait"],"timeout_s":300})";
  long before = peakKB();
  auto t0 = std::chrono::steady_clock::now();
  commands::CommandResult r = h.Dispatch(support::background(), e);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long after = peakKB();
  std::printf("ok=%d stdout=%zu stderr=%zu bytes kept\n", r.OK, r.Stdout.size(), r.Stderr.size());
  std::printf("200 MB read in %.3f s (%.0f MB/s); peak RSS %ld KB -> %ld KB (+%ld KB)\n", s,
              200.0 / s, before, after, after - before);
  return r.OK ? 0 : 1;
}
