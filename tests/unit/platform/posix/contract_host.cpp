#include "contract_host.h"

#include <signal.h>

#include <cerrno>

#include "syscall_faults.h"

namespace vdpc::platform::contract {

std::string childPath() { return VDPC_RUNNER_CHILD; }

bool processAlive(unsigned long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

void killProcess(unsigned long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }

struct FailingPipes::Faults {
  testing::SyscallFaults seam;
};

FailingPipes::FailingPipes(PipeFault which) : faults_(new Faults), which_(which) {
  const testing::Fault always{.err = EIO, .count = 1 << 30};
  if (which == PipeFault::read) faults_->seam.read(always);
  if (which == PipeFault::write) faults_->seam.write(always);
}

FailingPipes::~FailingPipes() = default;

int FailingPipes::calls() const {
  return which_ == PipeFault::read ? faults_->seam.reads() : faults_->seam.writes();
}

}  // namespace vdpc::platform::contract
