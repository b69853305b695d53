#include "contract_host.h"

#include <windows.h>

#include "helpers.h"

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

}  // namespace vdpc::platform::contract
