// What the runner contract suite needs of the platform it runs on; posix/ and
// windows/ implement it.
#pragma once

#include <string>

namespace vdpc::platform::contract {

// The test child (tests/unit/platform/child) built beside the suite.
std::string childPath();
bool processAlive(unsigned long pid);
void killProcess(unsigned long pid);

}  // namespace vdpc::platform::contract
