// Fault injection at the Windows system-call seam (platform/windows/syscalls.h),
// shaped as the POSIX one (posix/syscall_faults.h): chosen calls fail with a
// Win32 error, or writes come back short, and the seam is restored when the
// object goes. Calls made on other threads (the runner's pumps) count too, as
// long as those threads end before the object does.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "platform/windows/syscalls.h"

namespace vdpc::platform::testing {

// Calls number `from` (1 for the first) to `from + count - 1` fail with err.
struct Fault {
  DWORD err = ERROR_IO_DEVICE;
  int from = 1;
  int count = 1;
};

class SyscallFaults {
 public:
  SyscallFaults() : saved_(win::sys::calls()) {}
  ~SyscallFaults() { win::sys::calls() = saved_; }
  SyscallFaults(const SyscallFaults&) = delete;
  SyscallFaults& operator=(const SyscallFaults&) = delete;

  void readFile(Fault f) {
    win::sys::calls().readFile = failing(win::sys::calls().readFile, f, reads_);
  }
  void writeFile(Fault f) {
    win::sys::calls().writeFile = failing(win::sys::calls().writeFile, f, writes_);
  }
  void flush(Fault f) {
    win::sys::calls().flushFileBuffers = failing(win::sys::calls().flushFileBuffers, f, flushes_);
  }
  void moveFile(Fault f) {
    win::sys::calls().moveFileEx = failing(win::sys::calls().moveFileEx, f, moves_);
  }
  void createProcess(Fault f) {
    win::sys::calls().createProcess = failing(win::sys::calls().createProcess, f, starts_);
  }

  // Every write takes at most n bytes, as a full disk may.
  void shortWrites(DWORD n) {
    auto real = win::sys::calls().writeFile;
    win::sys::calls().writeFile = [real, n](HANDLE h, const void* b, DWORD len, DWORD* put,
                                            OVERLAPPED* ov) {
      return real(h, b, len < n ? len : n, put, ov);
    };
  }

  // How many calls went through the seam since the fault was set.
  int reads() const { return *reads_; }
  int writes() const { return *writes_; }
  int flushes() const { return *flushes_; }
  int moves() const { return *moves_; }
  int starts() const { return *starts_; }

 private:
  using Count = std::shared_ptr<std::atomic<int>>;

  template <class F>
  static F failing(F real, Fault f, const Count& seen) {
    return [real, f, seen](auto... args) -> BOOL {
      const int n = ++*seen;
      if (n >= f.from && n < f.from + f.count) {
        ::SetLastError(f.err);
        return FALSE;
      }
      return real(args...);
    };
  }

  static Count counter() { return std::make_shared<std::atomic<int>>(0); }

  win::sys::Calls saved_;
  Count reads_ = counter(), writes_ = counter(), flushes_ = counter(), moves_ = counter(),
        starts_ = counter();
};

}  // namespace vdpc::platform::testing
