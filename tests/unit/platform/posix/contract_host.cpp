#include "contract_host.h"

#include <signal.h>

namespace vdpc::platform::contract {

std::string childPath() { return VDPC_RUNNER_CHILD; }

bool processAlive(unsigned long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

void killProcess(unsigned long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

}  // namespace vdpc::platform::contract
