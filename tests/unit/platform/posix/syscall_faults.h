// Fault injection at the system-call seam (platform/posix/syscalls.h): a test
// makes chosen calls fail with an errno, or writes come back short, and the
// seam is restored when the object goes. Only for code on the test's own
// thread, or on threads that end before the object does.
#pragma once

#include <cerrno>
#include <memory>

#include "platform/posix/syscalls.h"

namespace vdpc::platform::testing {

// Calls number `from` (1 for the first) to `from + count - 1` fail with err.
struct Fault {
  int err = EIO;
  int from = 1;
  int count = 1;
};

class SyscallFaults {
 public:
  SyscallFaults() : saved_(sys::calls()) {}
  ~SyscallFaults() { sys::calls() = saved_; }
  SyscallFaults(const SyscallFaults&) = delete;
  SyscallFaults& operator=(const SyscallFaults&) = delete;

  void read(Fault f) { sys::calls().read = failing(sys::calls().read, f, reads_); }
  void write(Fault f) { sys::calls().write = failing(sys::calls().write, f, writes_); }
  void poll(Fault f) { sys::calls().poll = failing(sys::calls().poll, f, polls_); }
  void fsync(Fault f) { sys::calls().fsync = failing(sys::calls().fsync, f, fsyncs_); }
  void rename(Fault f) { sys::calls().rename = failing(sys::calls().rename, f, renames_); }

  // Every write takes at most n bytes, as a pipe or a full disk may.
  void shortWrites(size_t n) {
    auto real = sys::calls().write;
    sys::calls().write = [real, n](int fd, const void* b, size_t len) {
      return real(fd, b, len < n ? len : n);
    };
  }

  // How many calls went through the seam since the fault was set.
  int reads() const { return *reads_; }
  int writes() const { return *writes_; }
  int polls() const { return *polls_; }
  int fsyncs() const { return *fsyncs_; }
  int renames() const { return *renames_; }

 private:
  template <class F>
  static F failing(F real, Fault f, const std::shared_ptr<int>& seen) {
    return [real, f, seen](auto... args) {
      const int n = ++*seen;
      if (n >= f.from && n < f.from + f.count) {
        errno = f.err;
        return decltype(real(args...))(-1);
      }
      return real(args...);
    };
  }

  sys::Calls saved_;
  std::shared_ptr<int> reads_ = std::make_shared<int>(0), writes_ = std::make_shared<int>(0),
                       polls_ = std::make_shared<int>(0), fsyncs_ = std::make_shared<int>(0),
                       renames_ = std::make_shared<int>(0);
};

}  // namespace vdpc::platform::testing
