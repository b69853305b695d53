// Runs real programs: the fake Windows tools and a few harmless POSIX ones.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fake_host.h"
#include "host_tools.h"
#include "support/json.h"
#include "support/json_write.h"
#include "syscall_faults.h"

namespace vdpc::commands {
namespace {

using namespace std::chrono_literals;
using testing::envelope;

struct Call {
  std::string tool;
  std::vector<std::string> argv;
  std::string stdinText;
  int64_t timeMs = 0;
};

Call parseCall(const std::string& line) {
  Call c;
  std::string time;
  support::json::Fields f;
  f.text("tool", c.tool).texts("argv", c.argv).text("stdin", c.stdinText).raw("time", time);
  EXPECT_TRUE(support::json::decode(line, f)) << line;
  c.timeMs = static_cast<int64_t>(std::stod(time) * 1000);
  return c;
}

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ProcessTest : ::testing::Test {
  testing::FakeTools tools;
  Handler h;
  void SetUp() override {
    tools.install();
    h.Policy.ScriptWhitelist = {"printf", "cat", "sh", "head"};
  }

  CommandResult script(const std::string& payload) {
    return h.Dispatch(support::background(), envelope("script.run", payload));
  }
  std::vector<Call> calls() {
    std::vector<Call> out;
    for (const auto& l : tools.calls()) out.push_back(parseCall(l));
    return out;
  }
};

TEST_F(ProcessTest, ArgumentsNeverReachAShell) {
  std::string m = tools.dir + "/pwned";
  std::vector<std::string> args = {"a;b",        "$(touch " + m + ")", "`touch " + m + "`",
                                   "'q' \"d\"",  "  two  blanks ",     "",
                                   "x|y&z>" + m, "%PATH%\\*"};
  std::string payload = R"({"command":"printf","args":["[%s]\n")";
  std::string want;
  for (const auto& a : args) {
    payload += "," + support::json::quote(a);
    want += "[" + a + "]\n";
  }
  payload += "]}";
  CommandResult r = script(payload);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Stdout, want);
  EXPECT_FALSE(std::filesystem::exists(m));
}

TEST_F(ProcessTest, StdinReachesTheProgram) {
  CommandResult r = script(R"({"command":"cat","stdin":"line 1\nline 2 without end"})");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Stdout, "line 1\nline 2 without end");
  r = script(R"({"command":"cat"})");  // empty input, not a wait for a terminal
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Stdout, "");
}

TEST_F(ProcessTest, OutputIsCutAt8192BytesPerStream) {
  CommandResult r = script(R"({"command":"head","args":["-c","8192","/dev/zero"]})");
  EXPECT_EQ(r.Stdout, std::string(8192, '\0'));
  r = script(R"({"command":"head","args":["-c","8193","/dev/zero"]})");
  EXPECT_EQ(r.Stdout.size(), 8206u);
  EXPECT_EQ(r.Stdout, std::string(8192, '\0') + "...[truncated]");
  // Both streams large at once: neither can stall the other.
  r = script(
      R"({"command":"sh","args":["-c","yes o | head -c 300000; yes e | head -c 300000 >&2; exit 4"]})");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "exit 4");
  EXPECT_EQ(r.ExitCode, 4);
  EXPECT_EQ(r.Stdout.size(), 8206u);
  EXPECT_EQ(r.Stderr.size(), 8206u);
  EXPECT_TRUE(r.Stderr.starts_with("e\ne\n"));
}

TEST_F(ProcessTest, StderrWithExitZeroIsSuccess) {
  CommandResult r = script(R"({"command":"sh","args":["-c","echo careful >&2"]})");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Stderr, "careful\n");
  EXPECT_EQ(r.Error, "");
}

TEST_F(ProcessTest, TimeLimitKillsAndReportsExit1) {
  auto t0 = support::Clock::now();
  CommandResult r =
      script(R"({"command":"sh","args":["-c","echo before; exec sleep 30"],"timeout_s":1})");
  EXPECT_LT(support::Clock::now() - t0, 20s);  // killed, not waited out
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Error, "exit 1");
  EXPECT_EQ(r.Stdout, "before\n");
}

TEST_F(ProcessTest, AllowedButMissingProgramGivesRunnerText) {
  h.Policy.ScriptWhitelist = {"no-such-program", "/usr/sbin/shutdown-not-there"};
  CommandResult r = script(R"({"command":"no-such-program"})");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.Error, "");
  EXPECT_FALSE(r.Error.starts_with("exit "));
}

TEST_F(ProcessTest, AFailedReadOfTheOutputIsTheRunnersError) {
  platform::testing::SyscallFaults faults;
  faults.read({.err = EIO, .count = 1 << 30});
  CommandResult r = script(R"({"command":"sh","args":["-c","echo lost; exit 0"]})");
  EXPECT_GT(faults.reads(), 0);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "read stdout: " + std::string(std::strerror(EIO)));
  EXPECT_EQ(r.Stdout, "");
}

TEST_F(ProcessTest, SendMessageFeedsWall) {
  Envelope e = envelope("send_message", R"({"title":"IT","text":" hi\n"})");
  CommandResult r = h.Dispatch(support::background(), e);
  EXPECT_TRUE(r.OK);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].tool, "wall");
  EXPECT_TRUE(c[0].argv.empty());
  EXPECT_EQ(c[0].stdinText, "[Vellicore] IT: hi");
}

TEST_F(ProcessTest, LockSuccessAndFailure) {
  Envelope e = envelope("lock");
  EXPECT_TRUE(h.Dispatch(support::background(), e).OK);
  ::setenv("VDPC_FAKE_RUNDLL32_EXE_EXIT", "2", 1);
  CommandResult r = h.Dispatch(support::background(), e);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "rundll32 LockWorkStation: exit status 2");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  for (const Call& call : c) {
    EXPECT_EQ(call.tool, "rundll32.exe");
    EXPECT_EQ(call.argv, std::vector<std::string>{"user32.dll,LockWorkStation"});
  }
}

TEST_F(ProcessTest, RebootStartsShutdownAboutTwoSecondsLater) {
  int64_t before = unixMs();
  CommandResult r = h.Dispatch(support::background(), envelope("reboot"));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Stdout, "reboot scheduled in 5s via shutdown /r /t 5 /f");
  EXPECT_TRUE(calls().empty());
  ASSERT_TRUE(testlib::eventually([&] { return !tools.calls().empty(); }, 15s));
  Call c = calls().at(0);
  EXPECT_EQ(c.tool, "shutdown");
  EXPECT_EQ(c.argv, (std::vector<std::string>{"/r", "/t", "5", "/f"}));
  EXPECT_GE(c.timeMs - before, 2000);
}

}  // namespace
}  // namespace vdpc::commands
