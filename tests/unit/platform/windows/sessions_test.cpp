// The session decisions behind lock and message, with the terminal services
// answers of a real PC given through the seam; then what Wine's own calls do.
#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/windows/session_api.h"

namespace vdpc::platform {
namespace {

using win::SessionApi;
using win::SessionInfo;

struct Seen {
  std::vector<DWORD> tokenFor, ranWith, sentTo;
  std::vector<std::wstring> titles, texts;
};

// A PC whose console is session `console`, whose user token query answers
// `tokenError` (0: a token), and whose sessions are `sessions`.
SessionApi fakeApi(Seen& seen, DWORD console, DWORD tokenError,
                   std::vector<SessionInfo> sessions = {}, DWORD refuses = 0) {
  SessionApi api;
  api.consoleSession = [console] { return console; };
  api.userToken = [&seen, tokenError](DWORD session, win::Handle& token) {
    seen.tokenFor.push_back(session);
    if (tokenError != 0) return tokenError;
    // Any real handle stands for the token: the seam passes it through.
    token = win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return DWORD{0};
  };
  api.runAs = [&seen](const ProcessSpec&, HANDLE token) -> support::Result<ProcessResult> {
    seen.ranWith.push_back(token != nullptr ? 1 : 0);
    ProcessResult r;
    r.exitCode = 0;
    return r;
  };
  api.sessions = [sessions]() -> support::Result<std::vector<SessionInfo>> { return sessions; };
  api.send = [&seen, refuses](DWORD session, const std::wstring& title, const std::wstring& text) {
    seen.sentTo.push_back(session);
    seen.titles.push_back(title);
    seen.texts.push_back(text);
    return session != refuses;
  };
  return api;
}

ProcessSpec lockSpec() {
  ProcessSpec s;
  s.program = "rundll32.exe";
  s.args = {"user32.dll,LockWorkStation"};
  return s;
}

TEST(ConsoleUser, RunsAsTheActiveConsoleSessionsUserOrReportsNobody) {
  {
    Seen seen;  // a user at the console of session 2, another session beside it
    auto r = win::runAsConsoleUser(lockSpec(), fakeApi(seen, 2, 0, {{1, true}, {2, true}}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->noUser);
    EXPECT_EQ(seen.tokenFor, std::vector<DWORD>{2});
    EXPECT_EQ(seen.ranWith, std::vector<DWORD>{1}) << "started with the user's token";
  }
  {
    Seen seen;  // the console is between sessions
    auto r = win::runAsConsoleUser(lockSpec(), fakeApi(seen, 0xFFFFFFFF, 0));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->noUser);
    EXPECT_TRUE(seen.tokenFor.empty());
    EXPECT_TRUE(seen.ranWith.empty());
  }
  {
    Seen seen;  // the console shows the sign-in screen: its session has no user token
    auto r = win::runAsConsoleUser(lockSpec(), fakeApi(seen, 1, ERROR_NO_TOKEN));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->noUser);
    EXPECT_TRUE(seen.ranWith.empty());
  }
  {
    Seen seen;  // not LocalSystem: the query is refused, which is a failure
    auto r = win::runAsConsoleUser(lockSpec(), fakeApi(seen, 1, ERROR_PRIVILEGE_NOT_HELD));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("WTSQueryUserToken session 1: ")) << r.error().text();
    EXPECT_TRUE(seen.ranWith.empty());
  }
}

TEST(SessionMessages, OneBoxPerActiveSessionWithinTheBound) {
  const std::vector<SessionInfo> pc = {
      {0, false}, {1, true}, {2, false}, {3, true}, {65536, false}};
  {
    Seen seen;  // services' session 0, a disconnected user and the listener are skipped
    auto r = win::messageSessions("[Vellicore] IT", "Reboot at 5 – ¡ya!", support::background(),
                                  fakeApi(seen, 1, 0, pc, 3));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->active, 2);
    EXPECT_EQ(r->reached, 1) << "session 3 refused it";
    EXPECT_EQ(seen.sentTo, (std::vector<DWORD>{1, 3}));
    EXPECT_EQ(seen.titles[0], L"[Vellicore] IT");
    EXPECT_EQ(seen.texts[0], L"Reboot at 5 \u2013 \u00a1ya!");
  }
  {
    Seen seen;  // nobody signed in
    auto r = win::messageSessions("t", "x", support::background(),
                                  fakeApi(seen, 1, 0, {{0, false}, {1, false}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->active, 0);
    EXPECT_TRUE(seen.sentTo.empty());
  }
  {
    Seen seen;  // the bound has passed: nothing more is sent
    auto ended = support::withTimeout(support::background(), std::chrono::milliseconds(0));
    auto r = win::messageSessions("t", "x", *ended, fakeApi(seen, 1, 0, pc));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->active, 2);
    EXPECT_EQ(r->reached, 0);
    EXPECT_TRUE(seen.sentTo.empty());
  }
  {
    Seen seen;
    SessionApi api = fakeApi(seen, 1, 0);
    api.sessions = []() -> support::Result<std::vector<SessionInfo>> {
      return support::fail("WTSEnumerateSessions: Access is denied.");
    };
    auto r = win::messageSessions("t", "x", support::background(), api);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "WTSEnumerateSessions: Access is denied.");
  }
}

// What Wine lets the real calls do: its console session is the caller's own,
// its user token query hands back the caller's token, and a program started
// with it on winsta0\default runs and returns its exit code. Its session list
// is empty, so no message goes anywhere.
TEST(SessionsUnderWine, TheRealCallsAsFarAsWineHasThem) {
  ProcessSpec procSpec;
  procSpec.program = test::childPath();
  procSpec.args = {"exit", "7"};
  auto r = win::runAsConsoleUser(procSpec, win::systemSessionApi());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->noUser);
  EXPECT_EQ(r->result.exitCode, 7u);

  auto sent =
      win::messageSessions("[Vellicore] t", "x", support::background(), win::systemSessionApi());
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_LE(sent->reached, sent->active);
}

}  // namespace
}  // namespace vdpc::platform
