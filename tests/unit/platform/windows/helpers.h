// Shared by the Windows platform tests: the helper child, scratch directories
// and environment changes undone at the end of a test.
#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/windows/win.h"

namespace vdpc::platform::test {

// The helper child built beside the test program.
inline std::string childPath() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L'\\'));
  return win::toUtf8(dir) + "\\vdpc_runner_child.exe";
}

class ScratchDir {
 public:
  ScratchDir() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    path_ = win::toUtf8(tmp) + "vdpc-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter()++);
    CreateDirectoryW(win::toWide(path_).c_str(), nullptr);
  }
  ~ScratchDir() { removeTree(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string path_;
};

class EnvOverride {
 public:
  EnvOverride(const std::wstring& name, const wchar_t* value) : name_(name) {
    wchar_t buf[32767];
    DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 32767);
    if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) saved_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name.c_str(), value);
  }
  ~EnvOverride() { SetEnvironmentVariableW(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }

 private:
  std::wstring name_;
  std::optional<std::wstring> saved_;
};

inline bool copyFile(const std::string& from, const std::string& to) {
  return CopyFileW(win::toWide(from).c_str(), win::toWide(to).c_str(), FALSE) != 0;
}

// Everyone may change the folder and what is made in it, as on a folder that
// another installer put on PATH carelessly.
inline bool letEveryoneChange(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(win::toWide(dir).c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  return rc == ERROR_SUCCESS;
}

// The system's own text for an error code, which a failure must carry.
inline std::string systemText(DWORD code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, 512, nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  return win::toUtf8(std::wstring_view(buf, n));
}

inline bool exists(const std::string& path) {
  return GetFileAttributesW(win::toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vdpc::platform::test
