#include "platform/process.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/cmdline.h"
#include "platform/windows/pipes.h"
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

}  // namespace

support::Result<ProcessResult> runProcess(const ProcessSpec& procSpec) {
  if (procSpec.ctx != nullptr && procSpec.ctx->done()) return fail(procSpec.ctx->err());
  auto path = lookPath(procSpec.program);
  if (!path) return fail(path.error());

  std::wstring program = toWide(*path);
  std::vector<std::wstring> args;
  for (const auto& a : procSpec.args) args.push_back(toWide(a));
  std::wstring application = program;
  std::wstring line;
  if (win::isBatchFile(program)) {
    auto batch = win::batchCommandLine(program, args);
    if (!batch) {
      return fail("start " + *path +
                  ": an argument holds a quote, % or a line break, which a batch file cannot "
                  "receive safely");
    }
    application = systemCommandInterpreter();
    line = *batch;
  } else {
    line = win::commandLine(program, args);
  }

  auto in = stream(true, !procSpec.stdinText.empty());
  if (!in) return fail(in.error());
  auto out = stream(false, procSpec.out.capture);
  if (!out) return fail(out.error());
  auto err = stream(false, procSpec.err.capture);
  if (!err) return fail(err.error());

  std::vector<HANDLE> inherited = {in->child.get(), out->child.get(), err->child.get()};
  AttributeList attrs;
  if (auto s = attrs.init(inherited); !s) return fail(s.error());

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(errorText("CreateJobObject", "", ::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in->child.get();
  si.StartupInfo.hStdOutput = out->child.get();
  si.StartupInfo.hStdError = err->child.get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so no descendant can escape the kill.
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(errorText("start", *path, ::GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return fail(errorText("start " + *path + ": job", "", e));
  }
  // Our copies of the child's ends must go, or the pipes never reach end of file.
  in->child.reset();
  out->child.reset();
  err->child.reset();

  ProcessResult result;
  win::Capture outCap{{}, procSpec.out.cap, false};
  win::Capture errCap{{}, procSpec.err.cap, false};
  Handle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    DWORD e = ::GetLastError();
    ::TerminateJobObject(job.get(), 1);
    return fail(errorText("CreateEvent", "", e));
  }
  std::atomic<bool> killed{false};
  {
    Pumps pumps(stop.get());
    if (in->ours) {
      pumps.start([&](HANDLE s) {
        win::writeAll(in->ours.get(), s, procSpec.stdinText);
        in->ours.reset();
      });
    }
    if (out->ours) pumps.start([&](HANDLE s) { win::readAll(out->ours.get(), s, outCap); });
    if (err->ours) pumps.start([&](HANDLE s) { win::readAll(err->ours.get(), s, errCap); });

    support::Registration onEnd;
    if (procSpec.ctx != nullptr) {
      onEnd = procSpec.ctx->onDone([&] {
        killed = true;
        ::TerminateJobObject(job.get(), 1);
      });
    }
    ::ResumeThread(thread.get());
    ::WaitForSingleObject(process.get(), INFINITE);
    result.killed = killed.load();
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result.exitCode = code;
    pumps.waitFor(kOrphanPipeWait);
    pumps.stopAndJoin();
    onEnd.reset();
  }
  result.out = std::move(outCap.data);
  result.err = std::move(errCap.data);
  result.outTruncated = outCap.truncated;
  result.errTruncated = errCap.truncated;
  return result;
}

}  // namespace vdpc::platform
