#include "contract_host.h"

#include <windows.h>

#include "helpers.h"
#include "syscall_faults.h"

namespace vdpc::platform::contract {

std::string childPath() { return test::childPath(); }

bool processAlive(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

void killProcess(unsigned long pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

struct FailingPipes::Faults {
  testing::SyscallFaults seam;
};

FailingPipes::FailingPipes(PipeFault which) : faults_(new Faults), which_(which) {
  const testing::Fault always{.err = ERROR_IO_DEVICE, .count = 1 << 30};
  if (which == PipeFault::read) faults_->seam.readFile(always);
  if (which == PipeFault::write) faults_->seam.writeFile(always);
}

FailingPipes::~FailingPipes() = default;

int FailingPipes::calls() const {
  return which_ == PipeFault::read ? faults_->seam.reads() : faults_->seam.writes();
}

}  // namespace vdpc::platform::contract
