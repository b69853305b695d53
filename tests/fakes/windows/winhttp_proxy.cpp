// Test helper: sets the machine's WinHTTP proxy as `netsh winhttp set proxy`
// does, or goes back to direct access.
//   winhttp-proxy.exe set SERVERS [BYPASS] | reset
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  std::wstring op = argc > 1 ? argv[1] : L"";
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
    std::fprintf(stderr, "usage: winhttp-proxy set SERVERS [BYPASS] | reset\n");
    return 2;
  }
  if (!WinHttpSetDefaultProxyConfiguration(&info)) {
    std::fprintf(stderr, "winhttp-proxy: cannot set (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
