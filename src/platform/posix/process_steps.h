// The steps of one run of a program on POSIX, in order: wire the standard
// streams, spawn, pump the pipes, reap. Internal to the POSIX runner; the
// context's done-callback kills the child at once, which ends the pump
// through the child's exit and its pipes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/process.h"
#include "support/context.h"
#include "support/error.h"

namespace vdpc::platform::posix {

// The bare name looked up on PATH; a name with a "/" is a path as it is.
support::Result<std::string> resolveProgram(const std::string& program);

// One output stream of the child as we read it.
struct Capture {
  Fd fd;  // our read end; empty when the stream is discarded or has ended
  size_t cap = 0;
  std::string* buf = nullptr;
  bool* truncated = nullptr;
  int readError = 0;  // the errno of a failed read; 0 at end of file

  // Reads what is there: bytes past cap are dropped and marked. False once the
  // stream has ended or failed (fd is then closed).
  bool readSome(char* chunk, size_t size);
};

struct Streams {
  Fd childIn, childOut, childErr;  // the child's ends; ours to close once it runs
  Fd input;                        // our end of its stdin; empty when it reads /dev/null
  Capture out, err;                // filling result.out and result.err
  int pollError = 0;               // the errno of a failed poll, which ended the pumping
};

support::Result<Streams> wireStreams(const ProcessSpec& procSpec, ProcessResult& result);

// "poll: <reason>" when the pumping failed, else "read stdout: <reason>" when
// reading an output failed (stdout's failure first), else success.
support::Status pumpFailure(const Streams& streams);

// Starts the child on the child's ends of streams, with default signal
// dispositions, an empty mask and no other descriptor of ours.
support::Result<pid_t> spawnChild(const std::string& path, const std::vector<std::string>& args,
                                  const Streams& streams);

// Feeds input to stdin and drains both outputs at once, until all three have
// ended, or the child has ended and a descendant still holds the pipes after
// kOrphanPipeWait. A failed poll ends it early (streams.pollError). Closes our
// ends before it returns.
void pump(Streams& streams, std::string_view input, pid_t pid);

// State shared with the context's done-callback, which may run on any thread.
struct KillSwitch {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool killSent = false;

  void fire();
};

// Waits for the child's end, stops the done-callback (reg) from signalling it,
// reaps it, and sets the exit code and whether the context's kill ended it.
void reap(pid_t pid, KillSwitch& ks, support::Registration& reg, ProcessResult& result);

// The agent's thread must survive writing to a child that stopped reading:
// SIGPIPE is blocked for the run and a SIGPIPE that the run caused is taken
// out of the pending set before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace vdpc::platform::posix
