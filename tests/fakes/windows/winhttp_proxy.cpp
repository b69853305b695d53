// Test helper: sets the machine's WinHTTP proxy as `netsh winhttp set proxy`
// does, or goes back to direct access; or names a proxy script (PAC) for this
// account as Internet Options or group policy do, with automatic discovery off.
//   winhttp-proxy.exe set SERVERS [BYPASS] | reset | autoconfig URL | autoconfig-reset
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The connection settings' binary form: version 0x46, a counter, flags
// (1 direct, 4 script, 8 discovery), then proxy, bypass and script URL, each
// a length and that many ANSI characters.
int setAutoConfig(const std::wstring& url) {
  std::vector<BYTE> blob;
  auto dword = [&](DWORD v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  dword(0x46);
  dword(0);
  dword(url.empty() ? 1 : 1 | 4);
  dword(0);
  dword(0);
  dword(static_cast<DWORD>(url.size()));
  for (wchar_t c : url) blob.push_back(static_cast<BYTE>(c));
  HKEY key = nullptr;
  if (RegCreateKeyExW(
          HKEY_CURRENT_USER,
          L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
          nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS ||
      RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, blob.data(),
                     static_cast<DWORD>(blob.size())) != ERROR_SUCCESS) {
    std::fprintf(stderr, "winhttp-proxy: cannot write the connection settings\n");
    return 1;
  }
  RegCloseKey(key);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring op = argc > 1 ? argv[1] : L"";
  if (op == L"autoconfig" && argc == 3) return setAutoConfig(argv[2]);
  if (op == L"autoconfig-reset" && argc == 2) return setAutoConfig(L"");
  WINHTTP_PROXY_INFO info{};
  std::wstring servers, bypass;
  if (op == L"set" && (argc == 3 || argc == 4)) {
    servers = argv[2];
    bypass = argc == 4 ? argv[3] : L"";
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = servers.data();
    info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
  } else if (op == L"reset" && argc == 2) {
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  } else {
    std::fprintf(stderr,
                 "usage: winhttp-proxy set SERVERS [BYPASS] | reset | autoconfig URL | "
                 "autoconfig-reset\n");
    return 2;
  }
  if (!WinHttpSetDefaultProxyConfiguration(&info)) {
    std::fprintf(stderr, "winhttp-proxy: cannot set (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
