// Whole-file reads and writes, and directory removal.
#pragma once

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

}  // namespace vdpc::platform
