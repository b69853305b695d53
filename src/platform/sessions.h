// The signed-in users' sessions. A Windows service runs in session 0, which
// has no desktop: what must act on a user's desktop or be seen by a user goes
// to the users' sessions through the terminal services API. Other systems
// have no such split.
#pragma once

#include <functional>
#include <string>

#include "platform/process.h"
#include "support/context.h"
#include "support/error.h"

namespace vdpc::platform {

struct DesktopRun {
  bool noUser = false;  // nobody is signed in at the console: nothing was started
  ProcessResult result;
};

// Runs the program as the user signed in at the physical console, on that
// session's interactive desktop (winsta0\default), and waits for it. Meant for
// the Windows service; other systems run it as the agent. The program's
// standard streams are not connected; the context's end terminates it.
support::Result<DesktopRun> runAsConsoleUser(const ProcessSpec& procSpec);

struct SessionsReached {
  int reached = 0;  // sessions that took the message
  int active = 0;   // sessions with a user at a screen
};

// Shows a message box with the title and text in every active session,
// without waiting for anyone's answer; stops sending once ctx has ended.
using MessageSessionsFn = std::function<support::Result<SessionsReached>(
    const std::string& title, const std::string& text, const support::Context& ctx)>;

// The system's session messages (Windows); empty where there are none.
MessageSessionsFn sessionMessages();

}  // namespace vdpc::platform
