#include "platform/service.h"

namespace vdpc::platform {

// The POSIX daemon is started by a service manager that needs no handshake.
bool startAsService(const std::string&) { return false; }
bool runningAsService() { return false; }
void reportServiceStartFailure(const std::string&) {}

}  // namespace vdpc::platform
