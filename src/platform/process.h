// Starting programs: never through a shell, looked up on PATH only (never in the
// current directory), with optional standard input, captured or discarded output
// and an optional context whose end kills the child at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace vdpc::platform {

struct OutputSpec {
  bool capture = false;   // false: discarded
  size_t cap = SIZE_MAX;  // bytes kept when capturing; the rest is read and dropped
};

struct ProcessSpec {
  std::string program;  // a bare name is looked up on PATH; a name with a directory is a path
  // One of the system's own programs (powershell.exe, rundll32.exe, shutdown,
  // sc): see lookSystemProgram.
  bool systemProgram = false;
  std::vector<std::string> args;
  std::string stdinText;  // empty: empty standard input
  OutputSpec out;
  OutputSpec err;
  const support::Context* ctx = nullptr;  // its end terminates the child (exit code 1)
};

struct ProcessResult {
  // The 32-bit exit code; 1 when terminated by the context. POSIX: a death by
  // any other signal reads as 128 + the signal, as shells report it.
  uint32_t exitCode = 0;
  std::string out;
  std::string err;
  bool outTruncated = false;  // more than cap bytes followed
  bool errTruncated = false;
  bool killed = false;  // terminated because the context ended
};

// How long the run waits for pipes that a descendant keeps open after the child
// itself has ended, before it stops reading and returns what it has.
inline constexpr auto kOrphanPipeWait = std::chrono::seconds(2);

// Runs the program to its end. The error side covers a program that cannot be
// found or started, a context that had already ended before the start, and a
// failed read of a captured output ("read stdout: ...", once the program has
// ended; on POSIX a failed poll too, "poll: ..."). A failed write of its input
// only ends that input.
support::Result<ProcessResult> runProcess(const ProcessSpec& procSpec);

// PATH look-up of a bare name (PATHEXT on Windows); a name with a directory part
// is returned as it is when it names a file. Errors when nothing is found. On
// Windows, folders that others than SYSTEM and the Administrators can change
// are passed over (see untrustedPathFolders).
support::Result<std::string> lookPath(const std::string& name);

// Where one of the system's own programs runs from. On Windows only the system
// directory (powershell.exe in its WindowsPowerShell\v1.0 folder), never PATH,
// which other installers and users may have extended; elsewhere the PATH
// look-up, where tests put stand-ins.
support::Result<std::string> lookSystemProgram(const std::string& name);

// The folders on PATH that lookPath passes over, each with who else can
// change it; none outside Windows.
struct UntrustedFolder {
  std::string path;
  std::string reason;
};
std::vector<UntrustedFolder> untrustedPathFolders();

// Starting programs as a seam: the system's runner and look-up unless a test
// puts its own in, to see what would start without starting it.
struct ProgramRunner {
  std::function<support::Result<ProcessResult>(const ProcessSpec&)> run = runProcess;
  std::function<support::Result<std::string>(const std::string&)> lookPath = platform::lookPath;
};

}  // namespace vdpc::platform
