#include "platform/service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/console_events.h"
#include "platform/windows/event_log.h"
#include "platform/windows/service_state.h"
#include "platform/windows/win.h"

// After windows.h, which it needs.
#include <tlhelp32.h>

namespace vdpc::platform {

namespace win {
namespace {

// How long the manager is told to wait for the next report: start-up reads
// two small files before it reports running (the broker is waited for after),
// and a stop takes a quiesce of 250 ms.
constexpr DWORD kStartHintMs = 10000;
constexpr DWORD kStopHintMs = 10000;

enum class Mode { Unknown, Service, Console };

std::mutex g_mu;
std::condition_variable g_cv;
Mode g_mode = Mode::Unknown;
std::wstring g_name;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};

// Under g_mu.
void report(DWORD state, DWORD accepted, DWORD hintMs) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWaitHint = hintMs;
  g_status.dwCheckPoint = hintMs == 0 ? 0 : g_status.dwCheckPoint + 1;
  ::SetServiceStatus(g_handle, &g_status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      {
        std::lock_guard lock(g_mu);
        if (g_status.dwCurrentState == SERVICE_RUNNING)
          report(SERVICE_STOP_PENDING, 0, kStopHintMs);
      }
      raiseStopSignal(15);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  std::lock_guard lock(g_mu);
  g_handle = ::RegisterServiceCtrlHandlerExW(g_name.c_str(), onControl, nullptr);
  if (g_handle != nullptr) report(SERVICE_START_PENDING, 0, kStartHintMs);
  g_mode = g_handle != nullptr ? Mode::Service : Mode::Console;
  g_cv.notify_all();
  // Returning is fine: the dispatcher thread keeps serving controls until the
  // service reports stopped.
}

// The service manager (services.exe) starts every service process. Asking it
// is the only other way to tell, and that waits seconds for a console process
// under Wine.
bool startedByServiceManager() {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok && parent != 0;
       ok = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == parent) return ::lstrcmpiW(e.szExeFile, L"services.exe") == 0;
  }
  return false;
}

}  // namespace

// In the Application log as well, outside the lock: the event log service may
// be slow to answer.
void logEvent(ServiceEvent event, const std::string& detail) {
  std::wstring name;
  {
    std::lock_guard lock(g_mu);
    if (g_mode != Mode::Service) return;
    name = g_name;
  }
  (void)writeEvent(serviceEventRecord(name, event, detail));
}

void reportServiceRunning() {
  {
    std::lock_guard lock(g_mu);
    if (g_mode != Mode::Service) return;
    report(SERVICE_RUNNING,
           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN, 0);
  }
  logEvent(ServiceEvent::Started, "");
}

void reportServiceStopped(int status) {
  // Before the manager hears it: the process may end as soon as it has.
  logEvent(ServiceEvent::Stopped, std::to_string(status));
  std::lock_guard lock(g_mu);
  if (g_mode != Mode::Service) return;
  g_status.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  g_status.dwServiceSpecificExitCode = static_cast<DWORD>(status);
  report(SERVICE_STOPPED, 0, 0);
}

}  // namespace win

bool startAsService(const std::string& name) {
  if (!win::startedByServiceManager()) return false;
  std::unique_lock lock(win::g_mu);
  win::g_name = win::toWide(name);
  // The dispatcher blocks its thread for the life of the service. Outside a
  // service it fails at once (no manager to connect to).
  std::thread([] {
    SERVICE_TABLE_ENTRYW table[] = {{win::g_name.data(), win::serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
      std::lock_guard inner(win::g_mu);
      if (win::g_mode == win::Mode::Unknown) win::g_mode = win::Mode::Console;
      win::g_cv.notify_all();
    }
  }).detach();
  win::g_cv.wait(lock, [] { return win::g_mode != win::Mode::Unknown; });
  return win::g_mode == win::Mode::Service;
}

void reportServiceStartFailure(const std::string& reason) {
  win::logEvent(win::ServiceEvent::StartFailed, reason);
}

bool runningAsService() {
  std::lock_guard lock(win::g_mu);
  return win::g_mode == win::Mode::Service;
}

}  // namespace vdpc::platform
