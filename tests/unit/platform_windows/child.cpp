// A child for the runner's tests: prints its argument vector as the C runtime
// parsed it, fills its output streams, starts descendants, exits with a code.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

// The runtime must not expand * in arguments.
extern "C" {
int _dowildcard = 0;
}

namespace {

void put(HANDLE h, const std::string& s) {
  DWORD n = 0;
  for (size_t off = 0; off < s.size(); off += n) {
    if (!WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &n, nullptr)) return;
  }
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();
  return s;
}

// Starts this program again with the given arguments; it inherits our standard
// handles, so it keeps our pipes open.
DWORD spawnSelf(const wchar_t* args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ExitProcess(90);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) put(out, utf8(argv[i]) + std::string(1, '\0'));
    return 0;
  }
  if (mode == L"streams" && argc > 2) {
    // Both outputs are written in full before stdin is read: a runner that does
    // not pump all three at once deadlocks here.
    size_t n = std::wcstoul(argv[2], nullptr, 10);
    std::string chunkOut(4096, 'o'), chunkErr(4096, 'e');
    for (size_t done = 0; done < n; done += 4096) {
      put(out, chunkOut.substr(0, n - done < 4096 ? n - done : 4096));
      put(err, chunkErr.substr(0, n - done < 4096 ? n - done : 4096));
    }
    unsigned long long count = 0;
    unsigned hash = 2166136261u;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
      for (DWORD i = 0; i < got; ++i)
        hash = (hash ^ static_cast<unsigned char>(buf[i])) * 16777619u;
      count += got;
    }
    put(out, "|stdin=" + std::to_string(count) + ":" + std::to_string(hash));
    return 0;
  }
  if (mode == L"exit" && argc > 2)
    ExitProcess(static_cast<UINT>(std::wcstoul(argv[2], nullptr, 0)));
  if (mode == L"sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
    return 0;
  }
  if (mode == L"handle" && argc > 2) {
    // Whether a handle value of the parent is open here.
    auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    bool open = GetHandleInformation(h, &flags) != 0;
    put(out, open ? "open" : "closed");
    return open ? 0 : 3;
  }
  if (mode == L"tree") {
    put(out, std::to_string(spawnSelf(L"sleep 60")) + "\n");
    Sleep(60000);
    return 0;
  }
  if (mode == L"orphan") {
    put(out, std::to_string(spawnSelf(L"sleep 30")) + "\n");
    return 0;
  }
  put(err, "unknown mode\n");
  return 99;
}
