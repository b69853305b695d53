#include "platform/windows/pipes.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "platform/windows/syscalls.h"

namespace vdpc::platform::win {

namespace {

std::atomic<unsigned> g_pipeCount{0};

// How an overlapped operation ended: n bytes moved, stop came first (the
// operation is then cancelled), or it failed with error.
struct Io {
  DWORD n = 0;
  bool stopped = false;
  DWORD error = ERROR_SUCCESS;
};

// Waits for an overlapped operation started with result `started`.
Io complete(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop) {
  Io io;
  if (!started) {
    if (DWORD e = ::GetLastError(); e != ERROR_IO_PENDING) return {.error = e};
    HANDLE events[2] = {ov.hEvent, stop};
    DWORD w = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
      io.stopped = w == WAIT_OBJECT_0 + 1;
      if (!io.stopped) io.error = ::GetLastError();
      ::CancelIoEx(h, &ov);
      ::GetOverlappedResult(h, &ov, &io.n, TRUE);
      return io;
    }
  }
  if (!::GetOverlappedResult(h, &ov, &io.n, FALSE)) io.error = ::GetLastError();
  return io;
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
  if (!event) {
    into.readError = ::GetLastError();
    return;
  }
  char buf[65536];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    Io io = complete(h, ov, sys::readFile(h, buf, sizeof buf, nullptr, &ov), stop);
    // Every writer's handle closed: the pipe's end of file.
    if (io.stopped || io.error == ERROR_BROKEN_PIPE) return;
    if (io.error != ERROR_SUCCESS) {
      into.readError = io.error;
      return;
    }
    size_t keep = std::min<size_t>(io.n, into.cap - std::min(into.cap, into.data.size()));
    into.data.append(buf, keep);
    if (keep < io.n) into.truncated = true;
  }
}

void writeAll(HANDLE h, HANDLE stop, std::string_view bytes) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  while (!bytes.empty()) {
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 65536));
    Io io = complete(h, ov, sys::writeFile(h, bytes.data(), chunk, nullptr, &ov), stop);
    if (io.stopped || io.error != ERROR_SUCCESS) return;
    bytes.remove_prefix(io.n);
  }
}

}  // namespace vdpc::platform::win
