#include "platform/windows/pipes.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "platform/windows/syscalls.h"

namespace vdpc::platform::win {

namespace {

std::atomic<unsigned> g_pipeCount{0};

// Waits for an overlapped operation started with result `started`; false when
// it failed or stop came first (the operation is then cancelled).
bool complete(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD& n) {
  n = 0;
  if (!started) {
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    HANDLE events[2] = {ov.hEvent, stop};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov);
      ::GetOverlappedResult(h, &ov, &n, TRUE);
      return false;
    }
  }
  return ::GetOverlappedResult(h, &ov, &n, FALSE) != 0;
}

}  // namespace

support::Result<Pipe> makePipe(bool childReads) {
  // One instance only, and the child's end opened at once: nobody else can
  // connect to the name in between without our open failing.
  std::wstring name = L"\\\\.\\pipe\\vdpc-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(g_pipeCount.fetch_add(1)) + L"-" +
                      std::to_wstring(std::random_device{}());
  DWORD mode = (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  Pipe p;
  p.ours = Handle(::CreateNamedPipeW(
      name.c_str(), mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!p.ours) return support::fail(errorText("CreateNamedPipe", "", ::GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.child = Handle(::CreateFileW(name.c_str(),
                                 childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE,
                                 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!p.child) return support::fail(errorText("open pipe", "", ::GetLastError()));
  return p;
}

support::Result<Handle> nullDevice(bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle h(::CreateFileW(L"NUL", childReads ? GENERIC_READ : GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) return support::fail(errorText("open", "NUL", ::GetLastError()));
  return h;
}

void readAll(HANDLE h, HANDLE stop, Capture& into) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  char buf[65536];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    if (!complete(h, ov, sys::readFile(h, buf, sizeof buf, nullptr, &ov), stop, n)) return;
    size_t keep = std::min<size_t>(n, into.cap - std::min(into.cap, into.data.size()));
    into.data.append(buf, keep);
    if (keep < n) into.truncated = true;
  }
}

void writeAll(HANDLE h, HANDLE stop, std::string_view bytes) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  while (!bytes.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 65536));
    DWORD n = 0;
    if (!complete(h, ov, sys::writeFile(h, bytes.data(), chunk, nullptr, &ov), stop, n)) return;
    bytes.remove_prefix(n);
  }
}

}  // namespace vdpc::platform::win
