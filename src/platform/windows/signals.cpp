#include "platform/signals.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/service.h"
#include "platform/windows/console_events.h"
#include "platform/windows/service_state.h"

namespace vdpc::platform {

namespace win {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
int g_pending = 0;  // the first stop signal not yet taken; later ones are dropped

BOOL WINAPI onControl(DWORD event) {
  // Past close, log-off and shutdown the system ends the process once the
  // handler returns; holding it lets the shutdown run and exit with its status.
  return handleControlEvent(event, std::chrono::seconds(30), runningAsService());
}

}  // namespace

int signalForControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return 2;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return 15;
    default:
      return 0;
  }
}

void raiseStopSignal(int sig) {
  {
    std::lock_guard lock(g_mu);
    if (g_pending == 0) g_pending = sig;
  }
  g_cv.notify_all();
}

BOOL handleControlEvent(DWORD event, std::chrono::milliseconds hold, bool service) {
  // A service hears every user's log-off here; its stops come from the
  // service manager alone. The default handler a service has ignores log-off
  // and shutdown.
  if (service) return FALSE;
  int sig = signalForControlEvent(event);
  if (sig == 0) return FALSE;
  raiseStopSignal(sig);
  if (sig == 15 && hold.count() > 0) ::Sleep(static_cast<DWORD>(hold.count()));
  return TRUE;
}

}  // namespace win

StopSignals::StopSignals() {
  ::SetConsoleCtrlHandler(win::onControl, TRUE);
  win::reportServiceRunning();
}

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(win::onControl, FALSE); }

int StopSignals::wait() {
  std::unique_lock lock(win::g_mu);
  win::g_cv.wait(lock, [] { return win::g_pending != 0; });
  return std::exchange(win::g_pending, 0);
}

}  // namespace vdpc::platform
