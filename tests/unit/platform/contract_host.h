// What the runner contract suite needs of the platform it runs on; posix/ and
// windows/ implement it.
#pragma once

#include <memory>
#include <string>

namespace vdpc::platform::contract {

// The test child (tests/unit/platform/child) built beside the suite.
std::string childPath();
bool processAlive(unsigned long pid);
void killProcess(unsigned long pid);

enum class PipeFault { read, write };

// While it lives, every read of a child's output (or every write of its input)
// that the runner makes fails with the system's I/O error.
class FailingPipes {
 public:
  explicit FailingPipes(PipeFault which);
  ~FailingPipes();
  // How many calls met the fault.
  int calls() const;

 private:
  struct Faults;
  std::unique_ptr<Faults> faults_;
  PipeFault which_;
};

}  // namespace vdpc::platform::contract
