// Sockets that a library opened and gave away.
#pragma once

#include <cstdint>

namespace vdpc::platform {

// Closes a socket by its system handle (a descriptor, or a Windows SOCKET).
void closeSocket(std::uintptr_t handle);

}  // namespace vdpc::platform
