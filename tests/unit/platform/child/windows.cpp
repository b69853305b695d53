// The Windows side of the test child: wmain (arguments as the C runtime parses
// the command line, in UTF-8), raw I/O on the standard handles, a descendant
// started with our handles, and the modes only Windows has.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "child.h"

// The runtime must not expand * in arguments.
extern "C" {
int _dowildcard = 0;
}

namespace vdpc::testchild {
namespace {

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

void put(Out stream, const std::string& bytes) {
  HANDLE h = GetStdHandle(stream == Out::Stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD n = 0;
  for (size_t off = 0; off < bytes.size(); off += n) {
    if (!WriteFile(h, bytes.data() + off, static_cast<DWORD>(bytes.size() - off), &n, nullptr)) {
      ExitProcess(9);
    }
  }
}

size_t get(char* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, static_cast<DWORD>(n), &got, nullptr)) {
    return 0;
  }
  return got;
}

unsigned long spawnHolder() { return spawnSelf(L"sleep 20"); }

void sleepSeconds(unsigned s) { Sleep(s * 1000); }

int platformMode(const std::vector<std::string>& args) {
  const std::string& mode = args[0];
  if (mode == "exit32" && args.size() > 1) {  // any 32-bit code, even one above INT_MAX
    ExitProcess(static_cast<UINT>(std::strtoul(args[1].c_str(), nullptr, 0)));
  }
  if (mode == "handle" && args.size() > 1) {
    // Whether a handle value of the parent is open here.
    auto h = reinterpret_cast<HANDLE>(
        static_cast<uintptr_t>(std::strtoull(args[1].c_str(), nullptr, 10)));
    DWORD flags = 0;
    bool open = GetHandleInformation(h, &flags) != 0;
    put(Out::Stdout, open ? "open" : "closed");
    return open ? 0 : 3;
  }
  if (mode == "tree") {  // a descendant, then a long sleep: a kill must end both
    put(Out::Stdout, std::to_string(spawnSelf(L"sleep 60")) + "\n");
    Sleep(60000);
    return 0;
  }
  return -1;
}

}  // namespace vdpc::testchild

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vdpc::testchild::utf8(argv[i]));
  return vdpc::testchild::run(args);
}
