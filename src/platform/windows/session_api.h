// The terminal services calls behind the session decisions, as a seam: Wine
// stubs most of them, so tests give their own answers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/sessions.h"
#include "platform/windows/win.h"

namespace vdpc::platform::win {

struct SessionInfo {
  DWORD id = 0;
  bool active = false;  // WTSActive: a user at a screen
};

struct SessionApi {
  std::function<DWORD()> consoleSession;  // WTSGetActiveConsoleSessionId
  // A primary token of the session's user in token; 0 or the Win32 error.
  std::function<DWORD(DWORD session, Handle& token)> userToken;
  std::function<support::Result<ProcessResult>(const ProcessSpec&, HANDLE token)> runAs;
  std::function<support::Result<std::vector<SessionInfo>>()> sessions;
  std::function<bool(DWORD session, const std::wstring& title, const std::wstring& text)> send;
};

SessionApi systemSessionApi();

support::Result<DesktopRun> runAsConsoleUser(const ProcessSpec& procSpec, const SessionApi& api);

support::Result<SessionsReached> messageSessions(const std::string& title, const std::string& text,
                                                 const support::Context& ctx,
                                                 const SessionApi& api);

}  // namespace vdpc::platform::win
