#include "platform/socket.h"

#include <unistd.h>

namespace vdpc::platform {

void closeSocket(std::uintptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace vdpc::platform
