// Pipes to a child: our end overlapped, so a pump can be stopped while a read or
// write is pending; the child's end plain and inheritable.
#pragma once

#include <string>
#include <string_view>

#include "platform/windows/win.h"
#include "support/error.h"

namespace vdpc::platform::win {

struct Pipe {
  Handle ours;
  Handle child;
};

// childReads: the child's end is its standard input.
support::Result<Pipe> makePipe(bool childReads);

// The null device, inheritable, for a stream the child must not get from us.
support::Result<Handle> nullDevice(bool childReads);

struct Capture {
  std::string data;
  size_t cap = 0;
  bool truncated = false;
  DWORD readError = ERROR_SUCCESS;  // why reading failed; none at end of file or stop
};

// Read to end of file (the writers are gone), a failed read, or until stop is
// signalled; bytes past cap are dropped.
void readAll(HANDLE h, HANDLE stop, Capture& into);
// Write everything, or until the reader is gone, a write fails or stop is
// signalled.
void writeAll(HANDLE h, HANDLE stop, std::string_view bytes);

}  // namespace vdpc::platform::win
