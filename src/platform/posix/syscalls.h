// The seam around the system calls whose failures the agent must survive:
// the device-state save and the process runner call read, write, poll, fsync
// and rename through here, so tests can make one of them fail (EINTR, EIO,
// ENOSPC) and show what the agent does. The seam does nothing of its own.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <functional>

namespace vdpc::platform::sys {

struct Calls {
  std::function<ssize_t(int fd, void* buf, size_t n)> read;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(pollfd* fds, nfds_t n, int timeoutMs)> poll;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
};

// The system's own calls.
Calls systemCalls();

// The table in use. Tests replace entries while nothing else runs through
// them, and restore the table afterwards.
Calls& calls();

inline ssize_t read(int fd, void* buf, size_t n) { return calls().read(fd, buf, n); }
inline ssize_t write(int fd, const void* buf, size_t n) { return calls().write(fd, buf, n); }
inline int poll(pollfd* fds, nfds_t n, int timeoutMs) { return calls().poll(fds, n, timeoutMs); }
inline int fsync(int fd) { return calls().fsync(fd); }
inline int rename(const char* from, const char* to) { return calls().rename(from, to); }

}  // namespace vdpc::platform::sys
