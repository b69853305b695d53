// The one owner of a POSIX file descriptor, and the descriptors a child's
// standard streams are wired to. Internal to the POSIX implementation.
#pragma once

#include <utility>

#include "support/error.h"

namespace vdpc::platform::posix {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd readEnd;
  Fd writeEnd;
};

// Both ends close-on-exec and above 2, so that wiring a child's 0, 1 and 2 can
// never overwrite one of them (an agent started with a closed stdin).
support::Result<Pipe> makePipe();
// /dev/null, close-on-exec and above 2.
support::Result<Fd> openDevNull(int flags);
void setNonBlocking(int fd);

}  // namespace vdpc::platform::posix
