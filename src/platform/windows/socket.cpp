#include "platform/socket.h"

#include <winsock2.h>

namespace vdpc::platform {

void closeSocket(std::uintptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace vdpc::platform
