#include "platform/files.h"

#include <algorithm>
#include <random>

#include "platform/windows/owner_only.h"
#include "platform/windows/paths.h"
#include "platform/windows/syscalls.h"
#include "platform/windows/win.h"

namespace vdpc::platform {

namespace sys = win::sys;
using support::fail;
using win::errorText;
using win::Handle;
using win::toWide;

support::Result<std::string> readFile(const std::string& path) {
  Handle f(::CreateFileW(win::toWidePath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(errorText("open", path, ::GetLastError()));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!sys::readFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      return fail(errorText("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

support::Status writeFileAtomicOwnerOnly(const std::string& path, std::string_view bytes) {
  auto security = win::OwnerOnlyDescriptor::make();
  if (!security) return fail(support::Error::wrap("owner-only access " + path, security.error()));
  std::string tmp = path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
                    std::to_string(std::random_device{}());
  std::wstring wtmp = win::toWidePath(tmp);
  // The descriptor is set at creation, so the bytes are never readable by others;
  // the rename keeps it.
  Handle f(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, (*security)->attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(errorText("open", tmp, ::GetLastError()));
  auto cleanup = [&](const char* op, DWORD err) {
    f.reset();
    ::DeleteFileW(wtmp.c_str());
    return fail(errorText(op, tmp, err));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 20));
    DWORD n = 0;
    if (!sys::writeFile(f.get(), bytes.data() + off, chunk, &n, nullptr)) {
      return cleanup("write", ::GetLastError());
    }
    off += n;
  }
  if (!sys::flushFileBuffers(f.get())) return cleanup("sync", ::GetLastError());
  f.reset();
  if (!sys::moveFileEx(wtmp.c_str(), win::toWidePath(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return fail(errorText("rename", path, err));
  }
  return {};
}

namespace {

// Links (junctions, symbolic links) are removed themselves and never followed,
// so a link inside the tree cannot make the removal reach outside it.
void removeEntry(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    ::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    ::DeleteFileW(path.c_str());
    return;
  }
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, 0);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        removeEntry(path + L"\\" + name, fd.dwFileAttributes);
      } while (::FindNextFileW(h, &fd));
      ::FindClose(h);
    }
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

namespace {

class WindowsAppendFile : public AppendFile {
 public:
  WindowsAppendFile(Handle f, uint64_t size, std::string path)
      : f_(std::move(f)), size_(size), path_(std::move(path)) {}
  support::Status append(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
      if (!sys::writeFile(f_.get(), bytes.data(), chunk, &n, nullptr)) {
        return fail(errorText("write", path_, ::GetLastError()));
      }
      size_ += n;
      bytes.remove_prefix(n);
    }
    return {};
  }
  uint64_t size() const override { return size_; }

 private:
  Handle f_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

support::Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  auto security = win::OwnerOnlyDescriptor::make();
  if (!security) return fail(support::Error::wrap("owner-only access " + path, security.error()));
  std::string clean = win::cleanPath(path);
  // A folder that cannot be made shows as the open's own failure.
  if (size_t sep = clean.find_last_of('\\'); sep != std::string::npos && sep > 0) {
    ::CreateDirectoryW(toWide(clean.substr(0, sep)).c_str(), (*security)->attributes());
  }
  // Others may read and rename it meanwhile (a log viewer, our own rotation).
  Handle f(::CreateFileW(win::toWidePath(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         (*security)->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return fail(errorText("open", path, ::GetLastError()));
  LARGE_INTEGER size{};
  ::GetFileSizeEx(f.get(), &size);
  return std::unique_ptr<AppendFile>(
      new WindowsAppendFile(std::move(f), static_cast<uint64_t>(size.QuadPart), path));
}

support::Status renameReplacing(const std::string& from, const std::string& to) {
  if (!sys::moveFileEx(win::toWidePath(from).c_str(), win::toWidePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING)) {
    return fail(errorText("rename", from, ::GetLastError()));
  }
  return {};
}

support::Status removeFile(const std::string& path) {
  if (!::DeleteFileW(win::toWidePath(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(errorText("remove", path, ::GetLastError()));
  }
  return {};
}

void removeTree(const std::string& path) {
  if (path.empty()) return;
  std::string clean = win::cleanPath(path);
  std::wstring w = toWide(clean);
  // The extended form lifts the MAX_PATH limit for trees nested deeper than that.
  if (win::isAbsolutePath(clean)) {
    w = clean[0] == '\\' ? L"\\\\?\\UNC" + w.substr(1) : L"\\\\?\\" + w;
  }
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  removeEntry(w, attrs);
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(win::toWidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace vdpc::platform
