#include "commands/handler.h"
#include "platform/files.h"
#include "platform/system.h"

namespace vdpc::commands {

std::string Host::defaultDataDir() { return platform::programDataPath("Vellicore"); }
void Host::defaultRemoveTree(const std::string& path) { platform::removeTree(path); }
void Host::defaultExit(int status) { platform::exitNow(status); }

}  // namespace vdpc::commands
