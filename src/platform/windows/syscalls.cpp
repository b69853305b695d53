#include "platform/windows/syscalls.h"

namespace vdpc::platform::win::sys {

Calls systemCalls() {
  return Calls{::ReadFile, ::WriteFile, ::FlushFileBuffers, ::MoveFileExW, ::CreateProcessW};
}

Calls& calls() {
  static Calls table = systemCalls();
  return table;
}

}  // namespace vdpc::platform::win::sys
