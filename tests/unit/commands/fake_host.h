// A host that records every program start instead of running it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.h"

namespace vdpc::commands::testing {

struct Start {
  std::string program;
  bool systemProgram = false;
  std::vector<std::string> args;
  std::string stdinText;
  platform::OutputSpec out;
  platform::OutputSpec err;
  std::optional<support::Clock::duration> remaining;  // of the run's context at the start
  support::Clock::time_point at;
};

// Shared with detached threads, so it lives as long as the last hook holding it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Start> starts;
  std::vector<std::string> removed;
  std::optional<int> exitStatus;
  bool wallPresent = true;
  bool asService = false;
  std::vector<Start> desktopStarts;  // runs as the console's user
  std::function<support::Result<platform::DesktopRun>(const platform::ProcessSpec&)> desktop =
      [](const platform::ProcessSpec&) -> support::Result<platform::DesktopRun> {
    return platform::DesktopRun{};
  };
  std::function<support::Result<platform::ProcessResult>(const platform::ProcessSpec&)> reply =
      [](const platform::ProcessSpec&) -> support::Result<platform::ProcessResult> {
    return platform::ProcessResult{};
  };

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return pred(); });
  }
  std::vector<Start> snapshot() {
    std::lock_guard lk(mu);
    return starts;
  }
};

inline Host fakeHost(const std::shared_ptr<Recorder>& rec) {
  Host h;
  h.run = [rec](const platform::ProcessSpec& procSpec) {
    Start s{procSpec.program, procSpec.systemProgram, procSpec.args, procSpec.stdinText,
            procSpec.out,     procSpec.err,           std::nullopt,  support::Clock::now()};
    if (procSpec.ctx != nullptr) s.remaining = procSpec.ctx->remaining();
    {
      std::lock_guard lk(rec->mu);
      rec->starts.push_back(s);
    }
    rec->cv.notify_all();
    return rec->reply(procSpec);
  };
  h.lookPath = [rec](const std::string& name) -> support::Result<std::string> {
    if (!rec->wallPresent) return support::fail("exec: \"" + name + "\": not found");
    return "/fake/bin/" + name;
  };
  h.asService = [rec] { return rec->asService; };
  h.runAsConsoleUser = [rec](const platform::ProcessSpec& procSpec) {
    {
      std::lock_guard lk(rec->mu);
      rec->desktopStarts.push_back(Start{procSpec.program, procSpec.systemProgram, procSpec.args,
                                         procSpec.stdinText, procSpec.out, procSpec.err,
                                         std::nullopt, support::Clock::now()});
    }
    return rec->desktop(procSpec);
  };
  // The wall path; tests of the session messages set their own.
  h.messageSessions = nullptr;
  h.dataDir = [] { return std::string("/fake/ProgramData/Vellicore"); };
  h.removeTree = [rec](const std::string& path) {
    std::lock_guard lk(rec->mu);
    rec->removed.push_back(path);
  };
  h.exit = [rec](int status) {
    {
      std::lock_guard lk(rec->mu);
      rec->exitStatus = status;
    }
    rec->cv.notify_all();
  };
  h.restartDelay = std::chrono::milliseconds(50);
  h.wipeDelay = std::chrono::milliseconds(50);
  return h;
}

inline Handler fakeHandler(const std::shared_ptr<Recorder>& rec) {
  Handler h;
  h.Host = fakeHost(rec);
  return h;
}

inline Envelope envelope(std::string type, std::string payload = "", std::string params = "") {
  Envelope e;
  e.ID = "cmd-1";
  e.Type = std::move(type);
  e.Payload = std::move(payload);
  e.Params = std::move(params);
  return e;
}

}  // namespace vdpc::commands::testing
