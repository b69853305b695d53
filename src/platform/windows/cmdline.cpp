#include "platform/windows/cmdline.h"

#include <cwctype>

namespace vdpc::platform::win {

std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes only escape when a quote follows them.
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : args) line += L" " + quoteArg(a);
  return line;
}

std::optional<std::wstring> batchCommandLine(const std::wstring& script,
                                             const std::vector<std::wstring>& args) {
  // /d: no AutoRun commands; /v:off: no !delayed! expansion; /s: strip only the
  // outer quotes below.
  std::wstring line = L"cmd.exe /d /e:on /v:off /s /c \"\"" + script + L"\"";
  for (const auto& a : args) {
    if (a.find_first_of(L"\"%\r\n") != std::wstring::npos) return std::nullopt;
    line += L" \"" + a + L"\"";
  }
  line += L"\"";
  return line;
}

bool isBatchFile(const std::wstring& path) {
  size_t dot = path.find_last_of(L".\\/");
  if (dot == std::wstring::npos || path[dot] != L'.') return false;
  std::wstring ext;
  for (size_t i = dot; i < path.size(); ++i) ext.push_back(static_cast<wchar_t>(towlower(path[i])));
  return ext == L".bat" || ext == L".cmd";
}

}  // namespace vdpc::platform::win
