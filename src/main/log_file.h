// Log lines in a file that rotates by size, for runs that nobody watches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace vdpc::daemon {

// The file calls rotation makes; tests stand in for them.
struct LogFileCalls {
  std::function<support::Result<std::unique_ptr<platform::AppendFile>>(const std::string&)> open;
  std::function<support::Status(const std::string& from, const std::string& to)> rename;
  std::function<support::Status(const std::string&)> remove;
  std::function<bool(const std::string&)> exists;

  static LogFileCalls system();
};

// Lines go to path until the next one would take it past maxBytes; then path
// becomes path.1, path.1 becomes path.2, and so on, the oldest of `files`
// files in all is dropped, and a fresh path takes the line. A line is never
// split, and the newest one is always in path. The file and its folder are
// made owner-only. Not safe for concurrent use: the logger serialises writes.
//
// Rotation never loses a line to a file it cannot move (a viewer or a second
// writer holding it): path is first renamed to path.rotating, and only then
// are the older files shifted, up to the first gap among them. When path
// cannot be renamed nothing else moves, lines keep going to path, and the
// next try comes after another eighth of maxBytes, not on every line. When an
// older file cannot be moved, path.rotating waits and is placed first at the
// next rotation.
class RotatingLog {
 public:
  RotatingLog(std::string path, uint64_t maxBytes, int files,
              LogFileCalls calls = LogFileCalls::system());

  // Appends the line. When the file cannot be written, the line is lost and
  // the next call tries afresh: logging never stops the agent.
  void write(std::string_view line);

 private:
  void rotate();
  bool moveLiveAside();
  bool placeRotated();
  std::string older(int i) const;

  std::string path_;
  uint64_t maxBytes_;
  int files_;
  LogFileCalls calls_;
  uint64_t nextTry_ = 0;  // the live file's size before which no rotation is tried
  std::unique_ptr<platform::AppendFile> file_;
};

inline constexpr uint64_t kLogFileBytes = 10 * 1024 * 1024;
inline constexpr int kLogFiles = 5;

}  // namespace vdpc::daemon
