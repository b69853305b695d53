#include <cwctype>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/admin_only.h"
#include "platform/windows/paths.h"
#include "platform/windows/win.h"

namespace vdpc::platform {

using support::fail;
using win::toWide;

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> pathExts() {
  std::vector<std::string> exts;
  for (auto& e : split(getEnv("PATHEXT").value_or(""), ';')) {
    if (e.empty()) continue;
    if (e[0] != '.') e.insert(e.begin(), '.');
    exts.push_back(lower(e));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

bool isFile(const std::string& path) {
  DWORD a = ::GetFileAttributesW(toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExt(std::string_view name) {
  size_t dot = name.find_last_of(".\\/:");
  return dot != std::string_view::npos && name[dot] == '.';
}

// The name as given when it carries an extension, then with each PATHEXT entry.
std::optional<std::string> findWithExts(const std::string& path,
                                        const std::vector<std::string>& exts) {
  if (hasExt(path) && isFile(path)) return path;
  for (const auto& e : exts) {
    if (isFile(path + e)) return path + e;
  }
  return std::nullopt;
}

// PATH's absolute entries, unquoted: a relative one would search below the
// current directory.
std::vector<std::string> pathFolders() {
  std::vector<std::string> out;
  for (auto dir : split(getEnv("PATH").value_or(""), ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (win::isAbsolutePath(dir)) out.push_back(dir);
  }
  return out;
}

bool isDirectory(const std::string& path) {
  DWORD a = ::GetFileAttributesW(win::toWidePath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool sameFile(const std::string& a, const std::string& b) {
  auto id = [](const std::string& p) -> std::optional<std::tuple<DWORD, DWORD, DWORD>> {
    win::Handle h(::CreateFileW(toWide(p).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return std::tuple(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  };
  auto ia = id(a), ib = id(b);
  return ia && ib && *ia == *ib;
}

}  // namespace

support::Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return fail("exec: no command");
  auto exts = pathExts();
  if (name.find_first_of("\\/:") != std::string::npos) {
    if (auto f = findWithExts(name, exts)) return *f;
    return fail("exec: \"" + name + "\": file does not exist");
  }
  std::optional<std::string> found;
  for (const auto& dir : pathFolders()) {
    auto f = findWithExts(win::joinPath(dir, name), exts);
    // The agent runs as SYSTEM: a folder a user can write would let them choose
    // what runs.
    if (f && win::whoElseMayChangePath(dir).empty()) {
      found = f;
      break;
    }
  }
  // The system's own rule would run a program from the current directory first;
  // one found there must be the very file PATH gives, or nothing runs.
  if (auto here = findWithExts(name, exts); here && !(found && sameFile(*here, *found))) {
    return fail("exec: \"" + name +
                "\": found in the current directory, which is not searched; run it by its path");
  }
  if (!found) return fail("exec: \"" + name + "\": executable file not found in %PATH%");
  return *found;
}

support::Result<std::string> lookSystemProgram(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos) {
    return fail("exec: \"" + name + "\": not a program of the system directory");
  }
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH)
    return fail(win::errorText("GetSystemDirectory", "", ::GetLastError()));
  std::string dir = win::toUtf8(std::wstring_view(buf, n));
  const std::string file = hasExt(name) ? name : name + ".exe";
  if (lower(file) == "powershell.exe") dir = win::joinPath(dir, "WindowsPowerShell\\v1.0");
  std::string path = win::joinPath(dir, file);
  if (!isFile(path)) return fail("exec: \"" + name + "\": not found in " + dir);
  return path;
}

std::vector<UntrustedFolder> untrustedPathFolders() {
  std::vector<UntrustedFolder> out;
  for (const auto& dir : pathFolders()) {
    // A folder that is missing serves nothing; one made later is checked when used.
    if (!isDirectory(dir)) continue;
    if (std::string who = win::whoElseMayChangePath(dir); !who.empty()) out.push_back({dir, who});
  }
  return out;
}

}  // namespace vdpc::platform
