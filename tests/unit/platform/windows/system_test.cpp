#include "platform/system.h"

#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"
#include "platform/signals.h"
#include "platform/windows/console_events.h"
#include "platform/windows/paths.h"
#include "platform/windows/win.h"

// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

namespace vdpc::platform {
namespace {

TEST(Paths, CleanAndJoinFollowWindowsRules) {
  struct Case {
    std::string dir, name, want;
  };
  for (const auto& c : std::vector<Case>{
           {"C:\\ProgramData", "Vellicore", "C:\\ProgramData\\Vellicore"},
           {"C:\\ProgramData\\", "Vellicore", "C:\\ProgramData\\Vellicore"},
           {"D:/data//x/./", "Vellicore", "D:\\data\\x\\Vellicore"},
           {"C:\\a\\b\\..\\..\\..", "Vellicore", "C:\\Vellicore"},
           {"C:\\", "..\\Vellicore", "C:\\Vellicore"},
           {"\\\\server\\share\\pd\\..", "Vellicore", "\\\\server\\share\\Vellicore"},
           {"\\\\server\\share", "..", "\\\\server\\share"},
           {"data\\..\\..", "Vellicore", "..\\Vellicore"},
           {"C:", "Vellicore", "C:Vellicore"},
           {"", "a\\.\\b", "a\\b"},
       }) {
    EXPECT_EQ(win::joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
  EXPECT_TRUE(win::isAbsolutePath("C:\\x"));
  EXPECT_TRUE(win::isAbsolutePath("\\\\srv\\share"));
  for (auto rel : {"C:x", "\\x", "x", ".", ""}) EXPECT_FALSE(win::isAbsolutePath(rel)) << rel;
}

TEST(System, ProgramDataFromTheEnvironmentOrTheFallback) {
  {
    test::EnvOverride pd(L"ProgramData", L"E:\\Data\\\\Prog\\.");
    EXPECT_EQ(programDataPath("Vellicore"), "E:\\Data\\Prog\\Vellicore");
  }
  for (const wchar_t* unset : {static_cast<const wchar_t*>(nullptr), L""}) {
    test::EnvOverride pd(L"ProgramData", unset);
    EXPECT_EQ(programDataPath("Vellicore"), "C:\\ProgramData\\Vellicore");
  }
}

TEST(System, DefaultPathsFollowTheProgramDataFolder) {
  wchar_t* known = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known), S_OK);
  const std::string folder = win::toUtf8(known);
  ::CoTaskMemFree(known);
  // The variable plays no part.
  test::EnvOverride pd(L"ProgramData", L"E:\\Elsewhere");
  EXPECT_EQ(programDataDefault("C:\\ProgramData\\Vellicore\\config.yaml"),
            folder + "\\Vellicore\\config.yaml");
  EXPECT_EQ(programDataDefault("c:\\programdata\\Vellicore\\device.json"),
            folder + "\\Vellicore\\device.json");
  // Anything else is kept as written.
  for (const char* other :
       {"C:\\ProgramDataX\\a", "/etc/vellicore/script-whitelist", "C:\\ProgramData"}) {
    EXPECT_EQ(programDataDefault(other), other);
  }
}

TEST(System, EnvironmentIsReadAsUnicodeAndTellsUnsetFromEmpty) {
  {
    test::EnvOverride v(L"VDPC_TEST_VAR", L"ünï ✓");
    EXPECT_EQ(getEnv("VDPC_TEST_VAR"), "ünï ✓");
  }
  EXPECT_EQ(getEnv("VDPC_TEST_VAR"), std::nullopt);
  std::wstring big(5000, L'x');
  test::EnvOverride v(L"VDPC_TEST_VAR", big.c_str());
  EXPECT_EQ(getEnv("VDPC_TEST_VAR"), std::string(5000, 'x'));
}

TEST(System, HostNameIsTheComputerName) {
  auto h = hostName();
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(h->empty());
}

TEST(System, Utf8ConversionsReplaceInvalidInput) {
  EXPECT_EQ(win::toUtf8(win::toWide("aü✓😀")), "aü✓😀");
  EXPECT_EQ(win::toWide("a\xff"), L"a\xFFFD");
  EXPECT_EQ(win::toUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(System, ExitNowEndsTheProcessWithTheStatus) {
  // Run in a child: the helper's own exit path is covered by the runner tests;
  // here the status must survive a call that skips every hook.
  EXPECT_EXIT(exitNow(7), ::testing::ExitedWithCode(7), "");
}

TEST(StopSignals, ConsoleEventsBecomeSignalsTwoAndFifteen) {
  // Wine cannot deliver Ctrl+Break or close events to a console here; the
  // handler's work is driven directly, the delivery needs a real Windows run.
  EXPECT_EQ(win::signalForControlEvent(CTRL_C_EVENT), 2);
  EXPECT_EQ(win::signalForControlEvent(CTRL_BREAK_EVENT), 2);
  EXPECT_EQ(win::signalForControlEvent(CTRL_CLOSE_EVENT), 15);
  EXPECT_EQ(win::signalForControlEvent(CTRL_LOGOFF_EVENT), 15);
  EXPECT_EQ(win::signalForControlEvent(CTRL_SHUTDOWN_EVENT), 15);
  EXPECT_EQ(win::signalForControlEvent(42), 0);

  StopSignals signals;
  EXPECT_FALSE(win::handleControlEvent(42, std::chrono::milliseconds(0), false));
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    win::handleControlEvent(CTRL_CLOSE_EVENT, std::chrono::milliseconds(0), false);
  });
  EXPECT_EQ(signals.wait(), 15);
  raiser.join();
  // The first pending signal is kept; later ones are dropped until it is taken.
  EXPECT_TRUE(win::handleControlEvent(CTRL_BREAK_EVENT, std::chrono::milliseconds(0), false));
  EXPECT_TRUE(win::handleControlEvent(CTRL_SHUTDOWN_EVENT, std::chrono::milliseconds(0), false));
  EXPECT_EQ(signals.wait(), 2);
}

TEST(StopSignals, AServiceTakesNoConsoleEventAsAStop) {
  // Windows sends a service every user's log-off; none of the events may stop
  // it (a real PC shows the delivery, docs/deploying-on-windows.md).
  StopSignals signals;
  for (DWORD event :
       {CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT, CTRL_CLOSE_EVENT, CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    EXPECT_FALSE(win::handleControlEvent(event, std::chrono::milliseconds(0), true)) << event;
  }
  // Nothing was queued: the first signal raised afterwards is the one taken.
  win::handleControlEvent(CTRL_C_EVENT, std::chrono::milliseconds(0), false);
  EXPECT_EQ(signals.wait(), 2);
}

}  // namespace
}  // namespace vdpc::platform
