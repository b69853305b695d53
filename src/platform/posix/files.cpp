#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <utility>

#include "platform/posix/fd.h"
#include "platform/posix/syscalls.h"

namespace vdpc::platform {

using posix::Fd;
using support::errnoText;
using support::fail;

namespace {

// An interrupted sync is asked again, like an interrupted write: the signal
// says nothing about the disk.
int syncFile(int fd) {
  int rc;
  while ((rc = sys::fsync(fd)) != 0 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

support::Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errnoText("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = sys::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

support::Status writeFileAtomicOwnerOnly(const std::string& path, std::string_view bytes) {
  // Built rather than assigned: GCC 12 warns falsely (-Wrestrict) on assigning a literal here.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  std::string tmp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errnoText("open", tmp, errno));
  auto cleanup = [&](int err, const char* op) {
    ::unlink(tmp.c_str());
    return fail(errnoText(op, tmp, err));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = sys::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  if (syncFile(fd.get()) != 0) return cleanup(errno, "sync");
  if (::close(fd.release()) != 0) return cleanup(errno, "close");
  if (sys::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errnoText("rename", path, err));
  }
  // Make the rename itself durable.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) sys::fsync(d.get());
  return {};
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

class PosixAppendFile : public AppendFile {
 public:
  PosixAppendFile(Fd fd, uint64_t size, std::string path)
      : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}
  support::Status append(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = sys::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errnoText("write", path_, errno));
      }
      size_ += static_cast<uint64_t>(n);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  uint64_t size() const override { return size_; }

 private:
  Fd fd_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

support::Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  // A folder that cannot be made shows as the open's own failure.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) ::mkdir(dir.c_str(), 0700);
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(errnoText("open", path, errno));
  struct stat st {};
  uint64_t size = ::fstat(fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<AppendFile>(new PosixAppendFile(std::move(fd), size, path));
}

support::Status changeableByAdministratorsOnly(const std::string&) { return {}; }

support::Status renameReplacing(const std::string& from, const std::string& to) {
  if (sys::rename(from.c_str(), to.c_str()) != 0) return fail(errnoText("rename", from, errno));
  return {};
}

support::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errnoText("remove", path, errno));
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vdpc::platform
