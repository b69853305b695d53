#include "platform/posix/syscalls.h"

#include <stdio.h>
#include <unistd.h>

namespace vdpc::platform::sys {

Calls systemCalls() { return Calls{::read, ::write, ::poll, ::fsync, ::rename}; }

Calls& calls() {
  static Calls table = systemCalls();
  return table;
}

}  // namespace vdpc::platform::sys
