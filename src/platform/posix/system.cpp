#include "platform/system.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace vdpc::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

support::Result<std::string> hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return support::fail(support::errnoText("gethostname", "", errno));
  }
  return std::string(buf);
}

namespace {
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void writeStderr(std::string_view bytes) { writeAll(2, bytes); }
void writeStdout(std::string_view bytes) { writeAll(1, bytes); }

void exitNow(int status) { ::_exit(status); }

std::string programDataPath(std::string_view name) {
  std::string base = getEnv("ProgramData").value_or("");
  if (base.empty()) base = "C:\\ProgramData";
  return (std::filesystem::path(base) / std::string(name)).lexically_normal().string();
}

std::string programDataDefault(std::string_view fixedPath) { return std::string(fixedPath); }

// The proxy variables are the POSIX way; there is nothing else to ask.
std::optional<SystemProxy> systemProxy(const std::string&) { return std::nullopt; }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vdpc::platform
