// The seam around the system calls whose failures the agent must survive, as
// on POSIX (platform/posix/syscalls.h): the device-state save and the process
// runner read, write, flush, rename and start programs through here, so tests
// can make one of them fail with a chosen error and show what the agent does.
// The seam does nothing of its own.
#pragma once

#include <windows.h>

#include <functional>

namespace vdpc::platform::win::sys {

struct Calls {
  std::function<BOOL(HANDLE h, void* buf, DWORD n, DWORD* got, OVERLAPPED* ov)> readFile;
  std::function<BOOL(HANDLE h, const void* buf, DWORD n, DWORD* put, OVERLAPPED* ov)> writeFile;
  std::function<BOOL(HANDLE h)> flushFileBuffers;
  std::function<BOOL(const wchar_t* from, const wchar_t* to, DWORD flags)> moveFileEx;
  std::function<BOOL(const wchar_t* application, wchar_t* line, SECURITY_ATTRIBUTES* process,
                     SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags, void* environment,
                     const wchar_t* dir, STARTUPINFOW* startup, PROCESS_INFORMATION* info)>
      createProcess;
};

// The system's own calls.
Calls systemCalls();

// The table in use. Tests replace entries while nothing else runs through
// them, and restore the table afterwards.
Calls& calls();

inline BOOL readFile(HANDLE h, void* buf, DWORD n, DWORD* got, OVERLAPPED* ov) {
  return calls().readFile(h, buf, n, got, ov);
}
inline BOOL writeFile(HANDLE h, const void* buf, DWORD n, DWORD* put, OVERLAPPED* ov) {
  return calls().writeFile(h, buf, n, put, ov);
}
inline BOOL flushFileBuffers(HANDLE h) { return calls().flushFileBuffers(h); }
inline BOOL moveFileEx(const wchar_t* from, const wchar_t* to, DWORD flags) {
  return calls().moveFileEx(from, to, flags);
}
inline BOOL createProcess(const wchar_t* application, wchar_t* line, SECURITY_ATTRIBUTES* process,
                          SECURITY_ATTRIBUTES* thread, BOOL inherit, DWORD flags, void* environment,
                          const wchar_t* dir, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  return calls().createProcess(application, line, process, thread, inherit, flags, environment, dir,
                               startup, info);
}

}  // namespace vdpc::platform::win::sys
