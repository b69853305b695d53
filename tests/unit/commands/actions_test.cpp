#include <gtest/gtest.h>

#include "fake_host.h"

namespace vdpc::commands {
namespace {

using namespace std::chrono_literals;
using testing::envelope;
using testing::Recorder;

struct ActionsTest : ::testing::Test {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Handler h = testing::fakeHandler(rec);
  CommandResult dispatch(const Envelope& e) { return h.Dispatch(support::background(), e); }
};

TEST_F(ActionsTest, MessageGoesToWallWithTheExactInput) {
  struct Case {
    std::string payload, params, stdinText;
  } cases[] = {
      {R"({"text":"  Reboot at 5\r\n","title":" IT "})", "", "[Vellicore]  IT : Reboot at 5"},
      {R"({"text":"hi"})", "", "[Vellicore] : hi"},
      {"", R"({"TEXT":"from params"})", "[Vellicore] : from params"},
      {R"({"text":"from payload"})", R"({"text":"from params"})", "[Vellicore] : from params"},
      {R"({"text":"\u00a0\u2003nbsp\u3000","title":"<b>"})", "", "[Vellicore] <b>: nbsp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload + c.params);
    rec->starts.clear();
    CommandResult r = dispatch(envelope("send_message", c.payload, c.params));
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Stdout, "");
    auto starts = rec->snapshot();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].program, "/fake/bin/wall");
    EXPECT_TRUE(starts[0].args.empty());
    EXPECT_EQ(starts[0].stdinText, c.stdinText);
    EXPECT_FALSE(starts[0].out.capture);
    EXPECT_FALSE(starts[0].err.capture);
    ASSERT_TRUE(starts[0].remaining.has_value());
    EXPECT_LE(*starts[0].remaining, 5s);
  }
}

TEST_F(ActionsTest, MessageOutcomeIgnoresWall) {
  rec->wallPresent = false;
  CommandResult r = dispatch(envelope("send_message", R"({"text":"x"})"));
  EXPECT_TRUE(r.OK);
  EXPECT_TRUE(rec->snapshot().empty());

  rec->wallPresent = true;
  rec->reply = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    platform::ProcessResult pr;
    pr.exitCode = 1;
    pr.killed = true;
    return pr;
  };
  r = dispatch(envelope("send_message", R"({"text":"x"})"));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Error, "");
}

TEST_F(ActionsTest, MessageFailures) {
  struct Case {
    std::string payload, params, error;
  } cases[] = {
      {R"({"text":" \n\t\r ","title":"t"})", "", "empty text"},
      {"null", "", "empty text"},
      {"{}", "", "empty text"},
      {"", "", "bad payload: unexpected end of JSON input"},
      {R"({"text":5})", "", "bad payload: "},
      {R"({"text":"ok"})", "[]", "bad payload: "},
      {R"({"text":"x","title":false})", "", "bad payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload + c.params);
    CommandResult r = dispatch(envelope("send_message", c.payload, c.params));
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(r.Error.starts_with(c.error)) << r.Error;
  }
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(ActionsTest, LockSucceedsOnlyOnExitZero) {
  CommandResult r = dispatch(envelope("lock"));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Error, "");
  auto starts = rec->snapshot();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, "rundll32.exe");
  EXPECT_TRUE(starts[0].systemProgram);
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"user32.dll,LockWorkStation"});
  EXPECT_EQ(starts[0].stdinText, "");
  EXPECT_FALSE(starts[0].remaining.has_value());  // no deadline

  rec->reply = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    platform::ProcessResult pr;
    pr.exitCode = 5;
    return pr;
  };
  r = dispatch(envelope("lock"));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "rundll32 LockWorkStation: exit status 5");

  rec->reply = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    return support::fail("exec: \"rundll32.exe\": executable file not found in $PATH");
  };
  r = dispatch(envelope("lock"));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error,
            "rundll32 LockWorkStation: exec: \"rundll32.exe\": executable file not found in $PATH");
}

// As the Windows service, the lock runs as the user at the console; nobody
// signed in means the PC already shows the sign-in screen.
TEST_F(ActionsTest, LockAsTheServiceRunsAsTheConsoleUser) {
  rec->asService = true;
  struct Case {
    const char* name;
    support::Result<platform::DesktopRun> desktop;
    bool ok;
    std::string stdoutText, error;
  };
  platform::DesktopRun exited5;
  exited5.result.exitCode = 5;
  const Case cases[] = {
      {"locked", platform::DesktopRun{}, true, "", ""},
      {"no user", platform::DesktopRun{.noUser = true, .result = {}}, true,
       "no user is signed in at the console: the PC shows the sign-in screen", ""},
      {"exit 5", exited5, false, "", "rundll32 LockWorkStation: exit status 5"},
      {"no token", support::fail("WTSQueryUserToken session 1: Access is denied."), false, "",
       "rundll32 LockWorkStation: WTSQueryUserToken session 1: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec->desktopStarts.clear();
    rec->desktop = [&c](const platform::ProcessSpec&) { return c.desktop; };
    CommandResult r = dispatch(envelope("lock"));
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Stdout, c.stdoutText);
    EXPECT_EQ(r.Error, c.error);
    ASSERT_EQ(rec->desktopStarts.size(), 1u);
    EXPECT_EQ(rec->desktopStarts[0].program, "rundll32.exe");
    EXPECT_TRUE(rec->desktopStarts[0].systemProgram);
    EXPECT_EQ(rec->desktopStarts[0].args, std::vector<std::string>{"user32.dll,LockWorkStation"});
  }
  EXPECT_TRUE(rec->snapshot().empty()) << "nothing runs in the service's own session";
}

// Where the system has session messages, they replace wall: one box per
// active session, the title prefixed, the count in Stdout.
TEST_F(ActionsTest, MessageGoesToTheActiveSessions) {
  struct Sent {
    std::string title, text;
    std::optional<support::Clock::duration> remaining;
  };
  std::vector<Sent> sent;
  support::Result<platform::SessionsReached> answer = platform::SessionsReached{};
  h.Host.messageSessions = [&](const std::string& title, const std::string& text,
                               const support::Context& ctx) {
    sent.push_back({title, text, ctx.remaining()});
    return answer;
  };
  struct Case {
    support::Result<platform::SessionsReached> answer;
    std::string stdoutText;
  };
  const Case cases[] = {
      {platform::SessionsReached{.reached = 2, .active = 2},
       "message sent to 2 of 2 active sessions"},
      {platform::SessionsReached{.reached = 1, .active = 1},
       "message sent to 1 of 1 active session"},
      {platform::SessionsReached{.reached = 1, .active = 3},
       "message sent to 1 of 3 active sessions"},
      {platform::SessionsReached{}, "message not shown: no user session is active"},
      {support::fail("WTSEnumerateSessions: Access is denied."),
       "message not shown: WTSEnumerateSessions: Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stdoutText);
    sent.clear();
    answer = c.answer;
    CommandResult r =
        dispatch(envelope("send_message", R"({"text":" Reboot at 5\n","title":"IT"})"));
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Stdout, c.stdoutText);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].title, "[Vellicore] IT");
    EXPECT_EQ(sent[0].text, "Reboot at 5");
    ASSERT_TRUE(sent[0].remaining.has_value());
    EXPECT_LE(*sent[0].remaining, 5s);
  }
  EXPECT_TRUE(rec->snapshot().empty()) << "no wall where sessions get the message";
  // A bad payload still fails before anything is sent.
  sent.clear();
  EXPECT_FALSE(dispatch(envelope("send_message", R"({"text":" "})")).OK);
  EXPECT_TRUE(sent.empty());
}

TEST_F(ActionsTest, RebootAndRestartScheduleShutdown) {
  h.Host.restartDelay = 300ms;
  for (std::string type : {"reboot", "restart"}) {
    SCOPED_TRACE(type);
    rec->starts.clear();
    auto t0 = support::Clock::now();
    CommandResult r = dispatch(envelope(type));
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Stdout, "reboot scheduled in 5s via shutdown /r /t 5 /f");
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(rec->snapshot().empty());  // returned before anything ran
    ASSERT_TRUE(rec->waitFor([&] { return !rec->starts.empty(); }));
    auto s = rec->snapshot().at(0);
    EXPECT_EQ(s.program, "shutdown");
    EXPECT_TRUE(s.systemProgram);
    EXPECT_EQ(s.args, (std::vector<std::string>{"/r", "/t", "5", "/f"}));
    EXPECT_GE(s.at - t0, 300ms);
    EXPECT_FALSE(rec->exitStatus.has_value());
  }
}

TEST_F(ActionsTest, WipeRefusedByPolicyTouchesNothing) {
  h.Policy.AllowWipe = false;
  CommandResult r = dispatch(envelope("wipe"));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "wipe disabled by config (allow_wipe=false)");
  EXPECT_EQ(r.Stdout, "");
  // Give a wrongly started background step the chance to show itself.
  EXPECT_FALSE(rec->waitFor([&] { return rec->exitStatus.has_value(); }, 300ms));
  EXPECT_TRUE(rec->removed.empty());
  EXPECT_TRUE(rec->snapshot().empty());
}

TEST_F(ActionsTest, WipeRemovesDataThenStopsServiceAndExitsZero) {
  h.Policy.AllowWipe = true;
  CommandResult r = dispatch(envelope("wipe"));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Stdout, "wiped: ProgramData/Vellicore (full BitLocker wipe = TODO M42.5)");
  EXPECT_EQ(r.Error, "");
  {
    std::lock_guard lk(rec->mu);
    EXPECT_EQ(rec->removed, std::vector<std::string>{"/fake/ProgramData/Vellicore"});
  }
  ASSERT_TRUE(rec->waitFor([&] { return rec->exitStatus.has_value(); }));
  EXPECT_EQ(*rec->exitStatus, 0);
  auto starts = rec->snapshot();
  ASSERT_EQ(starts.size(), 1u);  // sc ran before the exit
  EXPECT_EQ(starts[0].program, "sc");
  EXPECT_TRUE(starts[0].systemProgram);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"stop", "VellicoreDPC"}));
}

TEST_F(ActionsTest, WipeExitsEvenWhenScFails) {
  h.Policy.AllowWipe = true;
  rec->reply = [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    return support::fail("exec: \"sc\": executable file not found in $PATH");
  };
  EXPECT_TRUE(dispatch(envelope("wipe")).OK);
  ASSERT_TRUE(rec->waitFor([&] { return rec->exitStatus.has_value(); }));
  EXPECT_EQ(*rec->exitStatus, 0);
}

}  // namespace
}  // namespace vdpc::commands
