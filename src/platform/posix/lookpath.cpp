#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/process_steps.h"
#include "platform/process.h"
#include "platform/system.h"

namespace vdpc::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

support::Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return support::fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return support::fail("exec: \"" + name + "\": not an executable file");
  }
  // Only absolute entries count: an empty or relative entry would mean a
  // search of the current directory.
  std::string path = getEnv("PATH").value_or("");
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return support::fail("exec: \"" + name + "\": executable file not found in $PATH");
}

support::Result<std::string> lookSystemProgram(const std::string& name) { return lookPath(name); }

std::vector<UntrustedFolder> untrustedPathFolders() { return {}; }

support::Result<std::string> posix::resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return lookPath(program);
}

}  // namespace vdpc::platform
