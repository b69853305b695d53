// The contract of runProcess that both runners keep: the same cases run against
// the POSIX runner natively and the Windows runner under Wine. What only one
// platform has (signals and descriptors; command-line quoting, handles, job
// trees, PATHEXT) is tested beside its runner in posix/ and windows/.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "contract_host.h"
#include "hard_args.h"
#include "platform/process.h"

namespace vdpc::platform {
namespace {

using namespace std::chrono_literals;
using contract::childPath;

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

ProcessSpec child(std::vector<std::string> args, std::string input = "") {
  ProcessSpec s;
  s.program = childPath();
  s.args = std::move(args);
  s.stdinText = std::move(input);
  s.out.capture = true;
  s.err.capture = true;
  return s;
}

struct Case {
  std::string name;
  ProcessSpec procSpec;
  uint32_t exitCode = 0;
  std::string out = "";
  std::string err = "";
  bool outTruncated = false;
};

std::vector<Case> streamCases() {
  const std::string mebibyte = pattern(1 << 20);
  std::vector<Case> cases = {
      {"1 MiB through stdin, echoed to both outputs at once", child({"echo-both"}, mebibyte), 0,
       mebibyte, mebibyte},
      {"both outputs full before stdin is read", child({"fill-then-read", "1048576"}, mebibyte), 0,
       std::string(1 << 20, 'o') + "|stdin=1048576", std::string(1 << 20, 'e')},
      {"empty stdin is at its end at once", child({"fill-then-read", "0"}), 0, "|stdin=0", ""},
      {"exit code 0", child({"exit", "0"}), 0, "", ""},
      {"exit code 3", child({"exit", "3"}), 3, "", ""},
      {"exit code 255", child({"exit", "255"}), 255, "", ""},
  };
  std::string joined;
  for (const auto& a : kHardArgs) joined += a + std::string(1, '\0');
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), kHardArgs.begin(), kHardArgs.end());
  cases.push_back({"arguments arrive verbatim", child(argv), 0, joined, ""});

  struct Cap {
    size_t written, cap;
    bool truncated;
  };
  for (Cap c :
       {Cap{100000, 8192, true}, Cap{8192, 8192, false}, Cap{10, 0, true}, Cap{0, 0, false}}) {
    Case k{.name = "cap " + std::to_string(c.cap) + " of " + std::to_string(c.written) + " bytes",
           .procSpec = child({"write", std::to_string(c.written)}),
           .out = pattern(std::min(c.written, c.cap)),
           .outTruncated = c.truncated};
    k.procSpec.out.cap = c.cap;
    cases.push_back(std::move(k));  // still drained: the child ended with 0
  }
  Case discarded{.name = "discarded output never blocks the child",
                 .procSpec = child({"write", "1000000"})};
  discarded.procSpec.out.capture = false;
  discarded.procSpec.err.capture = false;
  cases.push_back(std::move(discarded));
  return cases;
}

TEST(RunnerContract, StreamsArgumentsAndExitCodes) {
  for (Case& c : streamCases()) {
    // A runner that stalls is cut off here instead of hanging the suite.
    auto guard = support::withTimeout(support::background(), 60s);
    c.procSpec.ctx = &*guard;
    auto r = runProcess(c.procSpec);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_FALSE(r->killed) << c.name;
    EXPECT_EQ(r->exitCode, c.exitCode) << c.name;
    EXPECT_TRUE(r->out == c.out) << c.name << ": " << r->out.size() << " bytes, want "
                                 << c.out.size();
    EXPECT_TRUE(r->err == c.err) << c.name << ": " << r->err.size() << " bytes, want "
                                 << c.err.size();
    EXPECT_EQ(r->outTruncated, c.outTruncated) << c.name;
    EXPECT_FALSE(r->errTruncated) << c.name;
  }
}

TEST(RunnerContract, AContextThatEndsKillsAtOnceWithExitCodeOne) {
  {
    // Long enough for the child to have started and said so.
    auto ctx = support::withTimeout(support::background(), 3s);
    ProcessSpec s = child({"sleep", "30"});
    s.ctx = &*ctx;
    auto start = std::chrono::steady_clock::now();
    auto r = runProcess(s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->killed);
    EXPECT_EQ(r->exitCode, 1u);
    EXPECT_EQ(r->out, "started\n");  // what came before the end is kept
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  {
    auto ctx = support::withCancel(support::background());
    ProcessSpec s = child({"sleep", "30"});
    s.ctx = &*ctx;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      ctx.cancel();
    });
    auto r = runProcess(s);
    canceller.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->killed);
    EXPECT_EQ(r->exitCode, 1u);
  }
  {
    auto ctx = support::withTimeout(support::background(), 60s);
    ProcessSpec s = child({"exit", "7"});
    s.ctx = &*ctx;
    auto r = runProcess(s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, 7u);  // a context that does not end changes nothing
    EXPECT_FALSE(r->killed);
  }
}

TEST(RunnerContract, AnEndedContextOrAMissingProgramStartsNothing) {
  const auto mark = std::filesystem::temp_directory_path() /
                    ("vdpc-contract-ran-" + std::to_string(std::random_device{}()));
  auto expired = support::withTimeout(support::background(), 0ms);
  auto canceled = support::withCancel(support::background());
  canceled.cancel();
  struct Ended {
    const support::Context* ctx;
    std::string_view text;
  };
  for (const Ended& e :
       {Ended{&*expired, support::kDeadlineExceeded}, Ended{&*canceled, support::kCanceled}}) {
    ProcessSpec s = child({"touch", mark.string()});
    s.ctx = e.ctx;
    auto r = runProcess(s);
    ASSERT_FALSE(r) << e.text;
    EXPECT_EQ(r.error().text(), e.text);
  }
  EXPECT_FALSE(std::filesystem::exists(mark));
  ASSERT_TRUE(runProcess(child({"touch", mark.string()})));  // the mark is made when it runs
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove(mark);
  ProcessSpec missing;
  missing.program = "vdpc-no-such-program";
  auto r = runProcess(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("vdpc-no-such-program"), std::string::npos) << r.error().text();
}

TEST(RunnerContract, ADescendantHoldingThePipesDoesNotStallTheRun) {
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(child({"orphan"}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0u);
  const unsigned long holder = std::stoul(r->out);
  ASSERT_GT(holder, 0u) << r->out;
  // Still alive: the bound, not its exit, ended the wait.
  EXPECT_TRUE(contract::processAlive(holder));
  contract::killProcess(holder);
  EXPECT_GE(took, kOrphanPipeWait);
  EXPECT_LT(took, 15s);
}

TEST(RunnerContract, AChildThatStopsReadingItsInputEndsNormally) {
  // The child frees room in the pipe and goes away, so a later write meets a
  // pipe without reader: the run must neither stall nor take the caller down.
  for (int i = 0; i < 5; ++i) {
    auto r = runProcess(child({"read-page"}, std::string(4 << 20, 'x')));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, 0u);
  }
}

// A pipe the runner cannot read or write: a failed read of an output is the
// run's error, since the output is not the program's whole output; a failed
// write of its input only ends that input. Either way the child meets a pipe
// without reader on its output, or the end of its input, and the run waits for
// it to end.
TEST(RunnerContract, AFailedPipeReadFailsTheRunAFailedWriteEndsTheInput) {
  struct FaultCase {
    const char* name;
    contract::PipeFault fault;
    ProcessSpec procSpec;
    std::string errorPrefix;  // empty: the run succeeds
  };
  const FaultCase cases[] = {
      {"failed read", contract::PipeFault::read, child({"write", "1000000"}), "read stdout: "},
      {"failed write", contract::PipeFault::write, child({"echo-both"}, pattern(100000)), ""},
  };
  for (const FaultCase& c : cases) {
    auto bound = support::withTimeout(support::background(), 60s);  // a stalled run ends killed
    ProcessSpec s = c.procSpec;
    s.ctx = &*bound;
    int seen = 0;
    auto r = [&] {
      contract::FailingPipes faults(c.fault);
      auto run = runProcess(s);
      seen = faults.calls();
      return run;
    }();
    EXPECT_GT(seen, 0) << c.name << ": the fault never met the runner";
    EXPECT_FALSE(bound->done()) << c.name << ": the run stalled until its bound";
    if (!c.errorPrefix.empty()) {
      ASSERT_FALSE(r) << c.name << ": succeeded with " << r->out.size() << " bytes, exit "
                      << r->exitCode;
      EXPECT_TRUE(r.error().text().starts_with(c.errorPrefix)) << r.error().text();
      EXPECT_GT(r.error().text().size(), c.errorPrefix.size()) << "no system text";
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_FALSE(r->killed) << c.name;
    EXPECT_EQ(r->exitCode, 0u) << c.name;
    // Nothing was written for the child to echo.
    EXPECT_EQ(r->out, "") << c.name;
    EXPECT_EQ(r->err, "") << c.name;
  }
}

}  // namespace
}  // namespace vdpc::platform
