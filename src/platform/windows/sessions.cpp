#include "platform/sessions.h"

#include <atomic>

#include "platform/windows/cmdline.h"
#include "platform/windows/session_api.h"

// After windows.h, which it needs.
#include <wtsapi32.h>

namespace vdpc::platform {
namespace win {
namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

DWORD queryUserToken(DWORD session, Handle& token) {
  HANDLE raw = nullptr;
  if (!::WTSQueryUserToken(session, &raw)) return ::GetLastError();
  Handle own(raw);
  HANDLE primary = nullptr;
  if (!::DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary,
                          &primary)) {
    return ::GetLastError();
  }
  token = Handle(primary);
  return 0;
}

// Started as the token's user on the interactive desktop of the token's
// session. Not in a job: a job holds processes of one session only.
support::Result<ProcessResult> runWithToken(const ProcessSpec& procSpec, HANDLE token) {
  if (procSpec.ctx != nullptr && procSpec.ctx->done()) return support::fail(procSpec.ctx->err());
  auto path =
      procSpec.systemProgram ? lookSystemProgram(procSpec.program) : lookPath(procSpec.program);
  if (!path) return support::fail(path.error());
  std::wstring program = toWide(*path);
  std::vector<std::wstring> args;
  for (const auto& a : procSpec.args) args.push_back(toWide(a));
  std::wstring line = commandLine(program, args);
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = desktop.data();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return support::fail(errorText("start", *path, ::GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ProcessResult result;
  std::atomic<bool> killed{false};
  support::Registration onEnd;
  if (procSpec.ctx != nullptr) {
    onEnd = procSpec.ctx->onDone([&] {
      killed = true;
      ::TerminateProcess(process.get(), 1);
    });
  }
  ::WaitForSingleObject(process.get(), INFINITE);
  onEnd.reset();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  result.exitCode = code;
  result.killed = killed.load();
  return result;
}

support::Result<std::vector<SessionInfo>> enumerateSessions() {
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) {
    return support::fail(errorText("WTSEnumerateSessions", "", ::GetLastError()));
  }
  std::vector<SessionInfo> out;
  for (DWORD i = 0; i < count; ++i) out.push_back({list[i].SessionId, list[i].State == WTSActive});
  ::WTSFreeMemory(list);
  return out;
}

bool sendMessage(DWORD session, const std::wstring& title, const std::wstring& text) {
  std::wstring t = title, m = text;
  DWORD response = 0;
  return ::WTSSendMessageW(WTS_CURRENT_SERVER_HANDLE, session, t.data(),
                           static_cast<DWORD>(t.size() * sizeof(wchar_t)), m.data(),
                           static_cast<DWORD>(m.size() * sizeof(wchar_t)),
                           MB_OK | MB_ICONINFORMATION, 0, &response, FALSE) != FALSE;
}

}  // namespace

SessionApi systemSessionApi() {
  return {.consoleSession = [] { return ::WTSGetActiveConsoleSessionId(); },
          .userToken = queryUserToken,
          .runAs = runWithToken,
          .sessions = enumerateSessions,
          .send = sendMessage};
}

support::Result<DesktopRun> runAsConsoleUser(const ProcessSpec& procSpec, const SessionApi& api) {
  DWORD session = api.consoleSession();
  if (session == kNoConsoleSession) return DesktopRun{.noUser = true, .result = {}};
  Handle token;
  if (DWORD e = api.userToken(session, token); e != 0) {
    // The console session shows the sign-in screen.
    if (e == ERROR_NO_TOKEN) return DesktopRun{.noUser = true, .result = {}};
    return support::fail(errorText("WTSQueryUserToken session " + std::to_string(session), "", e));
  }
  auto r = api.runAs(procSpec, token.get());
  if (!r) return support::fail(r.error());
  return DesktopRun{.noUser = false, .result = std::move(*r)};
}

support::Result<SessionsReached> messageSessions(const std::string& title, const std::string& text,
                                                 const support::Context& ctx,
                                                 const SessionApi& api) {
  auto list = api.sessions();
  if (!list) return support::fail(list.error());
  std::wstring wtitle = toWide(title), wtext = toWide(text);
  SessionsReached out;
  for (const SessionInfo& s : *list) {
    if (!s.active) continue;
    ++out.active;
    if (!ctx.done() && api.send(s.id, wtitle, wtext)) ++out.reached;
  }
  return out;
}

}  // namespace win

support::Result<DesktopRun> runAsConsoleUser(const ProcessSpec& procSpec) {
  return win::runAsConsoleUser(procSpec, win::systemSessionApi());
}

MessageSessionsFn sessionMessages() {
  return [](const std::string& title, const std::string& text, const support::Context& ctx) {
    return win::messageSessions(title, text, ctx, win::systemSessionApi());
  };
}

}  // namespace vdpc::platform
