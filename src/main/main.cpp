#include <string>
#include <vector>

#include "main/cli.h"
#include "platform/system.h"

#ifndef VDPC_VERSION
#define VDPC_VERSION "dev"
#endif
#ifndef VDPC_COMMIT
#define VDPC_COMMIT "unknown"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args = vdpc::platform::commandLineArgs(argc, argv);
  return vdpc::daemon::entry(args, VDPC_VERSION, VDPC_COMMIT);
}
