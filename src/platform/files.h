// Whole-file reads and writes, and directory removal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vdpc::platform {

// The system's error text names the path, e.g. "open /x/y: No such file or directory".
support::Result<std::string> readFile(const std::string& path);

// Replaces the file atomically: the bytes go to a new owner-only file in the same
// directory, are flushed to disk and then renamed over path. A failure leaves the
// previous file untouched. The directory is never created.
support::Status writeFileAtomicOwnerOnly(const std::string& path, std::string_view bytes);

// Removes a directory tree as far as possible; failures are ignored.
void removeTree(const std::string& path);

// A file that bytes are appended to, for logs. Opening creates it owner-only
// when missing, and its folder likewise (that folder's parent must exist).
class AppendFile {
 public:
  static support::Result<std::unique_ptr<AppendFile>> open(const std::string& path);
  virtual ~AppendFile() = default;
  // All the bytes in one write where the system allows it.
  virtual support::Status append(std::string_view bytes) = 0;
  // The file's size, its earlier content included.
  virtual uint64_t size() const = 0;
};

// Whether only the system's administrators can change the file: on Windows,
// the file and its folder may be written, deleted, re-permissioned or owned by
// no one but SYSTEM and the Administrators group; the error says who else can.
// Other systems leave this to the file's mode, as ever: always success.
support::Status changeableByAdministratorsOnly(const std::string& path);

// Renames from to to, replacing a file there.
support::Status renameReplacing(const std::string& from, const std::string& to);
// Removes a file; a missing one is no failure.
support::Status removeFile(const std::string& path);
// Whether something exists at path (a file, a folder, a link).
bool fileExists(const std::string& path);

}  // namespace vdpc::platform
