#include "platform/process.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows/cmdline.h"
#include "platform/windows/pipes.h"
#include "platform/windows/syscalls.h"
#include "platform/windows/win.h"

namespace vdpc::platform {

using support::fail;
using win::errorText;
using win::Handle;
using win::toWide;

namespace {

class AttributeList {
 public:
  // Only the given handles reach the child, whatever else is inheritable.
  support::Status init(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = get();
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return fail(errorText("InitializeProcThreadAttributeList", "", ::GetLastError()));
    }
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(errorText("UpdateProcThreadAttribute", "", ::GetLastError()));
    }
    return {};
  }
  ~AttributeList() {
    if (ready_) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }

 private:
  std::vector<char> buf_;
  bool ready_ = false;
};

// The pumps of one run; each reports its end so the run can stop waiting for
// pipes that a descendant keeps open.
class Pumps {
 public:
  explicit Pumps(HANDLE stop) : stop_(stop) {}
  ~Pumps() { stopAndJoin(); }

  template <class F>
  void start(F f) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    threads_.emplace_back([this, f = std::move(f)] {
      f(stop_);
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    });
  }
  void waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return running_ == 0; });
  }
  void stopAndJoin() {
    ::SetEvent(stop_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  HANDLE stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

struct Stream {
  Handle ours;  // empty when the stream is not pumped
  Handle child;
};

support::Result<Stream> stream(bool childReads, bool pumped) {
  Stream s;
  if (pumped) {
    auto p = win::makePipe(childReads);
    if (!p) return fail(p.error());
    s.ours = std::move(p->ours);
    s.child = std::move(p->child);
  } else {
    auto n = win::nullDevice(childReads);
    if (!n) return fail(n.error());
    s.child = std::move(*n);
  }
  return s;
}

std::wstring systemCommandInterpreter() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// What CreateProcessW is given: a program with its quoted arguments, or for a
// batch file the command interpreter with the script's command line.
struct Launch {
  std::wstring application;
  std::wstring line;
};

support::Result<Launch> launchFor(const std::string& path, const std::vector<std::string>& args) {
  std::wstring program = toWide(path);
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(toWide(a));
  if (!win::isBatchFile(program)) return Launch{program, win::commandLine(program, wide)};
  auto batch = win::batchCommandLine(program, wide);
  if (!batch) {
    return fail("start " + path +
                ": an argument holds a quote, % or a line break, which a batch file cannot "
                "receive safely");
  }
  return Launch{systemCommandInterpreter(), *batch};
}

struct Streams {
  Stream in, out, err;
};

support::Result<Streams> wireStreams(const ProcessSpec& procSpec) {
  auto in = stream(true, !procSpec.stdinText.empty());
  if (!in) return fail(in.error());
  auto out = stream(false, procSpec.out.capture);
  if (!out) return fail(out.error());
  auto err = stream(false, procSpec.err.capture);
  if (!err) return fail(err.error());
  return Streams{std::move(*in), std::move(*out), std::move(*err)};
}

// A job made to kill what it holds once its last handle is closed, so that
// nothing started by the agent outlives it, whether it stops, is upgraded or
// crashes.
support::Result<Handle> killOnCloseJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(errorText("CreateJobObject", "", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return fail(errorText("SetInformationJobObject", "", ::GetLastError()));
  }
  return job;
}

bool jobInUse(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  return ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                     nullptr) &&
         info.ActiveProcesses > 0;
}

// Descendants that a program left running when it ended (a script's
// Start-Process) live on, as elsewhere, until the agent ends: their jobs stay
// open here until they empty or the process exits. Commands come one at a
// time, so the list stays short.
void keepWhileInUse(Handle job) {
  static std::mutex mu;
  static std::vector<Handle> kept;
  std::lock_guard lock(mu);
  std::erase_if(kept, [](const Handle& j) { return !jobInUse(j.get()); });
  if (jobInUse(job.get())) kept.push_back(std::move(job));
}

struct Child {
  Handle job;
  Handle process;
  Handle thread;  // suspended until the run resumes it
};

// Starts the child suspended and puts it in a job of its own before it runs,
// so that no descendant can escape the kill. Only the child's ends of the
// streams reach it, whatever else is inheritable.
support::Result<Child> spawnSuspended(const Launch& launch, const std::string& path, Streams& s) {
  std::vector<HANDLE> inherited = {s.in.child.get(), s.out.child.get(), s.err.child.get()};
  AttributeList attrs;
  if (auto st = attrs.init(inherited); !st) return fail(st.error());

  Child c;
  auto job = killOnCloseJob();
  if (!job) return fail(job.error());
  c.job = std::move(*job);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = s.in.child.get();
  si.StartupInfo.hStdOutput = s.out.child.get();
  si.StartupInfo.hStdError = s.err.child.get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  std::wstring line = launch.line;
  if (!win::sys::createProcess(launch.application.c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                               nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(errorText("start", path, ::GetLastError()));
  }
  c.process = Handle(pi.hProcess);
  c.thread = Handle(pi.hThread);
  if (!::AssignProcessToJobObject(c.job.get(), c.process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(c.process.get(), 1);
    return fail(errorText("start " + path + ": job", "", e));
  }
  return c;
}

// Resumes the child and pumps its pipes on threads of their own until it has
// ended (the context's end kills its whole job), then waits for the pumps at
// most kOrphanPipeWait: a descendant may hold the pipes open. A failed read of
// an output is the run's error, once the child has ended like any other.
support::Status runToEnd(Child& c, Streams& s, const ProcessSpec& procSpec, ProcessResult& result) {
  win::Capture outCap{{}, procSpec.out.cap, false};
  win::Capture errCap{{}, procSpec.err.cap, false};
  Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    DWORD e = ::GetLastError();
    ::TerminateJobObject(c.job.get(), 1);
    return fail(errorText("CreateEvent", "", e));
  }
  std::atomic<bool> killed{false};
  {
    Pumps pumps(stop.get());
    if (s.in.ours) {
      pumps.start([&](HANDLE st) {
        win::writeAll(s.in.ours.get(), st, procSpec.stdinText);
        s.in.ours.reset();
      });
    }
    // A reader that stops (end of file, or a failed read) closes its end, so
    // the child's next write fails instead of waiting for a reader forever.
    if (s.out.ours) {
      pumps.start([&](HANDLE st) {
        win::readAll(s.out.ours.get(), st, outCap);
        s.out.ours.reset();
      });
    }
    if (s.err.ours) {
      pumps.start([&](HANDLE st) {
        win::readAll(s.err.ours.get(), st, errCap);
        s.err.ours.reset();
      });
    }

    support::Registration onEnd;
    if (procSpec.ctx != nullptr) {
      onEnd = procSpec.ctx->onDone([&] {
        killed = true;
        ::TerminateJobObject(c.job.get(), 1);
      });
    }
    ::ResumeThread(c.thread.get());
    ::WaitForSingleObject(c.process.get(), INFINITE);
    result.killed = killed.load();
    DWORD code = 0;
    ::GetExitCodeProcess(c.process.get(), &code);
    result.exitCode = code;
    pumps.waitFor(kOrphanPipeWait);
    pumps.stopAndJoin();
    onEnd.reset();
  }
  keepWhileInUse(std::move(c.job));
  // Output cut short by a failed read must not pass for the program's whole output.
  if (outCap.readError != ERROR_SUCCESS) return fail(errorText("read", "stdout", outCap.readError));
  if (errCap.readError != ERROR_SUCCESS) return fail(errorText("read", "stderr", errCap.readError));
  result.out = std::move(outCap.data);
  result.err = std::move(errCap.data);
  result.outTruncated = outCap.truncated;
  result.errTruncated = errCap.truncated;
  return {};
}

}  // namespace

support::Result<ProcessResult> runProcess(const ProcessSpec& procSpec) {
  if (procSpec.ctx != nullptr && procSpec.ctx->done()) return fail(procSpec.ctx->err());
  auto path =
      procSpec.systemProgram ? lookSystemProgram(procSpec.program) : lookPath(procSpec.program);
  if (!path) return fail(path.error());
  auto launch = launchFor(*path, procSpec.args);
  if (!launch) return fail(launch.error());
  auto streams = wireStreams(procSpec);
  if (!streams) return fail(streams.error());
  auto child = spawnSuspended(*launch, *path, *streams);
  if (!child) return fail(child.error());
  // Our copies of the child's ends must go, or the pipes never reach end of file.
  streams->in.child.reset();
  streams->out.child.reset();
  streams->err.child.reset();

  ProcessResult result;
  if (auto st = runToEnd(*child, *streams, procSpec, result); !st) return fail(st.error());
  return result;
}

}  // namespace vdpc::platform
