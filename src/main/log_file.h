// Log lines in a file that rotates by size, for runs that nobody watches.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace vdpc::daemon {

// Lines go to path until the next one would take it past maxBytes; then path
// becomes path.1, path.1 becomes path.2, and so on, the oldest of `files`
// files in all is dropped, and a fresh path takes the line. A line is never
// split, and the newest one is always in path. The file and its folder are
// made owner-only. Not safe for concurrent use: the logger serialises writes.
class RotatingLog {
 public:
  RotatingLog(std::string path, uint64_t maxBytes, int files);

  // Appends the line. When the file cannot be written, the line is lost and
  // the next call tries afresh: logging never stops the agent.
  void write(std::string_view line);

 private:
  void rotate();

  std::string path_;
  uint64_t maxBytes_;
  int files_;
  std::unique_ptr<platform::AppendFile> file_;
};

inline constexpr uint64_t kLogFileBytes = 10 * 1024 * 1024;
inline constexpr int kLogFiles = 5;

}  // namespace vdpc::daemon
