// The fake Windows tools as one Windows program, copied under each tool's name
// (powershell.exe, rundll32.exe, shutdown.exe, sc.exe, wall.exe, script_tool.exe).
// Wine cannot start the Perl fakes as children of a Windows program, so this
// does what they do: one JSON line per call in %VDPC_FAKE_LOG%, powershell.exe
// answering from the fixture set %VDPC_FAKE_FIXTURES% (in the OEM code page
// when %VDPC_FAKE_POWERSHELL_OEM% is set), the others exiting with
// %VDPC_FAKE_<TOOL>_EXIT%. See ../README.md.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/json_write.h"

// The runtime must not expand * in arguments: the log shows them as given.
extern "C" {
int _dowildcard = 0;
}

namespace {

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::string> env(const char* name) {
  std::wstring wname = wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return utf8(v);
}

std::optional<std::string> slurp(const std::string& path) {
  HANDLE f = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  CloseHandle(f);
  return data;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void put(DWORD which, const std::string& s) {
  HANDLE h = GetStdHandle(which);
  DWORD n = 0;
  for (size_t off = 0; off < s.size(); off += n) {
    if (!WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr) || n == 0)
      return;
  }
}

std::string readStdin() {
  std::string data;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  return data;
}

double unixSeconds() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  uint64_t t = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return static_cast<double>(t - 116444736000000000ull) / 1e7;  // 100 ns since 1601
}

// One line, appended under a lock of the whole file so concurrent calls never mix.
void logCall(const std::string& tool, const std::vector<std::string>& argv, const std::string& in) {
  auto path = env("VDPC_FAKE_LOG");
  if (!path || path->empty()) return;
  using vdpc::support::json::appendString;
  using vdpc::support::json::Style;
  std::string line = "{\"tool\":";
  appendString(line, tool, Style::Log);
  line += ",\"argv\":[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += ',';
    appendString(line, argv[i], Style::Log);
  }
  line += "],\"stdin\":";
  appendString(line, in, Style::Log);
  char t[64];
  std::snprintf(t, sizeof t, ",\"time\":%.6f}\n", unixSeconds());
  line += t;
  HANDLE f = CreateFileW(wide(*path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    put(STD_ERROR_HANDLE, "fake " + tool + ": cannot open " + *path + "\n");
    ExitProcess(97);
  }
  OVERLAPPED whole{};
  LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  DWORD n = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  UnlockFileEx(f, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(f);
}

// The answer keys for a PowerShell command text, most specific first.
std::vector<std::string> keysFor(const std::string& query) {
  std::vector<std::string> keys;
  std::smatch m;
  static const std::regex bitlocker(
      "Get-BitLockerVolume -MountPoint '([\\s\\S]*)' -ErrorAction Stop;");
  if (query.find("Win32_OperatingSystem") != std::string::npos) {
    keys = {"os"};
  } else if (query.find("Win32_ComputerSystem") != std::string::npos) {
    keys = {"computer"};
  } else if (query.find("Win32_Processor") != std::string::npos) {
    keys = {"cpu"};
  } else if (query.find("Win32_LogicalDisk") != std::string::npos) {
    keys = {"disks"};
  } else if (std::regex_search(query, m, bitlocker)) {
    std::string mount = m[1].str();
    std::erase_if(mount, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    keys = {"bitlocker-" + mount, "bitlocker"};
  } else if (query.find("Get-MpPreference") != std::string::npos ||
             query.find("Get-MpComputerStatus") != std::string::npos) {
    keys = {"defender"};
  } else if (query.find("Get-NetFirewallProfile") != std::string::npos) {
    keys = {"firewall"};
  } else if (query.find("Microsoft.Update.Session") != std::string::npos) {
    keys = {"updates"};
  }
  keys.push_back("default");
  return keys;
}

// The UTF-8 text in the OEM code page, as Windows PowerShell writes to a pipe.
// None when the page is UTF-8 or lacks a character of the text: a test of the
// agent's conversion must get the page's own bytes, all of them.
std::optional<std::string> inOEMCodePage(const std::string& text) {
  const UINT cp = GetOEMCP();
  if (cp == CP_UTF8) return std::nullopt;
  std::wstring w = wide(text);
  if (w.empty()) return std::string();
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()),
                              nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

int powershell(const std::vector<std::string>& argv) {
  std::string query;
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-Command") {
      query = argv[i + 1];
      break;
    }
  }
  std::string dir = env("VDPC_FAKE_FIXTURES").value_or("");
  if (dir.empty()) {
    put(STD_ERROR_HANDLE, "fake powershell.exe: VDPC_FAKE_FIXTURES is not set\n");
    return 1;
  }
  for (const std::string& key : keysFor(query)) {
    std::string base = dir + "\\" + key;
    if (!exists(base + ".out") && !exists(base + ".err") && !exists(base + ".exit") &&
        !exists(base + ".sleep"))
      continue;
    if (auto secs = slurp(base + ".sleep"))
      Sleep(static_cast<DWORD>(std::atof(secs->c_str()) * 1000));
    if (auto out = slurp(base + ".out")) {
      if (env("VDPC_FAKE_POWERSHELL_OEM")) {
        out = inOEMCodePage(*out);
        if (!out) {
          put(STD_ERROR_HANDLE, "fake powershell.exe: " + key + ".out: OEM code page " +
                                    std::to_string(GetOEMCP()) +
                                    " is UTF-8 or lacks a character of it\n");
          return 98;
        }
      }
      put(STD_OUTPUT_HANDLE, *out);
    }
    if (auto err = slurp(base + ".err")) put(STD_ERROR_HANDLE, *err);
    auto code = slurp(base + ".exit");
    return code ? std::atoi(code->c_str()) : 0;
  }
  put(STD_ERROR_HANDLE, "fake powershell.exe: no fixture in " + dir + " for: " + query + "\n");
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = utf8(std::wstring_view(self, len));
  std::string tool = path.substr(path.find_last_of("\\/") + 1);
  std::transform(tool.begin(), tool.end(), tool.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::vector<std::string> argv;
  for (int i = 1; i < argc; ++i) argv.push_back(utf8(wargv[i]));
  logCall(tool, argv, readStdin());
  if (tool == "powershell.exe") return powershell(argv);

  std::string var = "VDPC_FAKE_";
  for (char c : tool)
    var += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (auto out = env((var + "_OUT").c_str())) put(STD_OUTPUT_HANDLE, *out);
  auto code = env((var + "_EXIT").c_str());
  return code && !code->empty() ? static_cast<int>(std::strtoul(code->c_str(), nullptr, 10)) : 0;
}
