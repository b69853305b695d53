// The POSIX runner under system-call faults injected at the seam: interrupted
// calls are ridden out; a failed poll ends the pumping and is the run's error.
// A failed read or write of a pipe is in the runners' contract
// (runner_contract_test.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "syscall_faults.h"

namespace vdpc::platform {
namespace {

using testing::Fault;
using testing::SyscallFaults;

const std::string kChild = VDPC_RUNNER_CHILD;

ProcessSpec child(std::vector<std::string> args, std::string input = "") {
  ProcessSpec s;
  s.program = kChild;
  s.args = std::move(args);
  s.stdinText = std::move(input);
  s.out.capture = true;
  s.err.capture = true;
  return s;
}

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(RunProcessFaults, InterruptedCallsAndShortWritesLoseNothing) {
  const std::string input = pattern(300000);
  for (const char* fault : {"poll", "read", "write", "short writes"}) {
    SyscallFaults faults;
    const std::string f = fault;
    if (f == "poll") faults.poll({.err = EINTR, .count = 3});
    if (f == "read") faults.read({.err = EINTR, .count = 3});
    if (f == "write") faults.write({.err = EINTR, .count = 3});
    if (f == "short writes") {
      faults.write({.err = EINTR, .from = 1 << 30});  // counts the writes only
      faults.shortWrites(1000);
    }
    auto r = runProcess(child({"echo-both"}, input));
    const int seen = f == "poll" ? faults.polls() : f == "read" ? faults.reads() : faults.writes();
    EXPECT_GT(seen, 3) << fault << ": the fault never met the runner";
    ASSERT_TRUE(r) << fault << ": " << r.error().text();
    EXPECT_EQ(r->exitCode, 0u) << fault;
    EXPECT_TRUE(r->out == input) << fault << ": " << r->out.size() << " bytes";
    EXPECT_TRUE(r->err == input) << fault << ": " << r->err.size() << " bytes";
  }
}

TEST(RunProcessFaults, FailedPollIsTheRunsErrorAndTheChildIsStillReaped) {
  SyscallFaults faults;
  faults.poll({.err = ENOMEM});
  auto r = runProcess(child({"write", "1000000"}));
  EXPECT_EQ(faults.polls(), 1);
  ASSERT_FALSE(r) << "output cut short passed for the whole: " << r->out.size() << " bytes";
  EXPECT_EQ(r.error().text(), "poll: " + std::string(std::strerror(ENOMEM)));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vdpc::platform
