#include "platform/system.h"

#include "platform/windows/paths.h"
#include "platform/windows/service_state.h"
#include "platform/windows/win.h"

// After windows.h, which they need.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

namespace vdpc::platform {

using win::toUtf8;
using win::toWide;

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wname = toWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return toUtf8(value);
    }
    value.assign(n, L'\0');
  }
}

support::Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring name(size + 1, L'\0');
  size = static_cast<DWORD>(name.size());
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return support::fail(win::errorText("GetComputerNameEx", "", ::GetLastError()));
  }
  name.resize(size);
  return toUtf8(name);
}

namespace {

void writeAll(DWORD which, std::string_view bytes) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    std::wstring w = toWide(bytes);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD n = 0;
      if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) ||
          n == 0) {
        return;
      }
      rest.remove_prefix(n);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) {
      return;
    }
    bytes.remove_prefix(n);
  }
}

}  // namespace

void writeStderr(std::string_view bytes) { writeAll(STD_ERROR_HANDLE, bytes); }
void writeStdout(std::string_view bytes) { writeAll(STD_OUTPUT_HANDLE, bytes); }

void exitNow(int status) {
  win::reportServiceStopped(status);
  // No DLL detach or runtime hooks: other threads may hold any lock by now.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

std::string programDataPath(std::string_view name) {
  std::string base = getEnv("ProgramData").value_or("");
  if (base.empty()) base = "C:\\ProgramData";
  return win::joinPath(base, name);
}

std::string programDataDefault(std::string_view fixedPath) {
  constexpr std::string_view kFixed = "C:\\ProgramData\\";
  if (fixedPath.size() < kFixed.size() ||
      ::CompareStringOrdinal(toWide(fixedPath.substr(0, kFixed.size())).c_str(), -1,
                             toWide(kFixed).c_str(), -1, TRUE) != CSTR_EQUAL) {
    return std::string(fixedPath);
  }
  // The folder itself, as the system knows it: a process's variable may say
  // otherwise (Wine gives its services C:\users\Public).
  PWSTR known = nullptr;
  std::string base;
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known) == S_OK) {
    base = toUtf8(known);
  }
  ::CoTaskMemFree(known);
  if (base.empty()) return std::string(fixedPath);
  return win::joinPath(base, fixedPath.substr(kFixed.size()));
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(toUtf8(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

}  // namespace vdpc::platform
